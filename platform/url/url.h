// URLs as the WHATWG URL Standard defines them: parsing, serializing, origins,
// and application/x-www-form-urlencoded lists.
// https://url.spec.whatwg.org/
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::url {

// Hosts (https://url.spec.whatwg.org/#hosts-(domains-and-ip-addresses)).
struct Domain {
  std::string text; // ASCII, lower case
  friend bool operator==(const Domain&, const Domain&) = default;
};
struct Ipv4Address {
  std::uint32_t value = 0;
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};
struct Ipv6Address {
  std::array<std::uint16_t, 8> pieces{};
  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};
struct OpaqueHost {
  std::string text; // percent-encoded
  friend bool operator==(const OpaqueHost&, const OpaqueHost&) = default;
};
struct EmptyHost {
  friend bool operator==(const EmptyHost&, const EmptyHost&) = default;
};

using Host = std::variant<Domain, Ipv4Address, Ipv6Address, OpaqueHost, EmptyHost>;

// The host serializer: IPv6 addresses in brackets, the rest as their text.
[[nodiscard]] std::string serialize_host(const Host& host);

// The host parser, for hosts of special schemes unless `is_opaque` is set.
enum class HostKind { Special, Opaque };
[[nodiscard]] std::expected<Host, std::string> parse_host(std::string_view input,
                                                          HostKind kind = HostKind::Special);

// Domain to ASCII with beStrict false: UTS #46 processing through ICU.
[[nodiscard]] std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

// Origins (https://html.spec.whatwg.org/#concept-origin): a tuple, or opaque.
struct TupleOrigin {
  std::string scheme;
  Host host;
  std::optional<std::uint16_t> port;
  friend bool operator==(const TupleOrigin&, const TupleOrigin&) = default;
};

class Origin {
public:
  Origin() = default; // opaque
  explicit Origin(TupleOrigin tuple) : tuple_(std::move(tuple)) {}

  [[nodiscard]] bool is_opaque() const { return !tuple_.has_value(); }
  [[nodiscard]] const std::optional<TupleOrigin>& tuple() const { return tuple_; }

  // "null" for opaque origins; otherwise scheme "://" host, and ":" port when
  // the port is not the scheme's default.
  [[nodiscard]] std::string serialize() const;

  // Same origin: two tuple origins with equal scheme, host and port, a
  // missing port counting as the scheme's default. Opaque origins are never
  // the same as another origin here, since they carry no identity.
  [[nodiscard]] bool same_origin(const Origin& other) const;

private:
  std::optional<TupleOrigin> tuple_;
};

enum class Fragment { Include, Exclude };

// A parsed URL (https://url.spec.whatwg.org/#concept-url).
class Url {
public:
  using Path = std::variant<std::string, std::vector<std::string>>; // opaque, or segments

  std::string scheme;
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;
  Path path = std::vector<std::string>{};
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  [[nodiscard]] bool is_special() const;
  [[nodiscard]] bool has_opaque_path() const { return path.index() == 0; }
  [[nodiscard]] bool includes_credentials() const { return !username.empty() || !password.empty(); }

  // The URL serializer.
  [[nodiscard]] std::string serialize(Fragment fragment_mode = Fragment::Include) const;
  // The path serializer.
  [[nodiscard]] std::string serialize_path() const;

  [[nodiscard]] Origin origin() const;

  // The getters of the standard's URL class, as strings.
  [[nodiscard]] std::string href() const { return serialize(); }
  [[nodiscard]] std::string protocol() const { return scheme + ':'; }
  [[nodiscard]] std::string host_text() const; // host, with ":" port when there is one
  [[nodiscard]] std::string hostname() const;
  [[nodiscard]] std::string port_text() const;
  [[nodiscard]] std::string pathname() const { return serialize_path(); }
  [[nodiscard]] std::string search() const; // "?" query, or "" when null or empty
  [[nodiscard]] std::string hash() const;   // "#" fragment, or "" when null or empty

  friend bool operator==(const Url&, const Url&) = default;
};

// The basic URL parser with no state override. Fails with a short lower-case
// description, for example "relative URL without a base".
[[nodiscard]] std::expected<Url, std::string> parse(std::string_view input,
                                                    const Url* base = nullptr);

// The special schemes' default ports; nullopt for other schemes.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded
// (https://url.spec.whatwg.org/#application/x-www-form-urlencoded).
using FormPairs = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] FormPairs parse_form(std::string_view input);
[[nodiscard]] std::string serialize_form(const FormPairs& pairs);
// The value of the first pair named `name`, if there is one.
[[nodiscard]] std::optional<std::string> first_value(const FormPairs& pairs, std::string_view name);

// Percent-decoding of bytes (https://url.spec.whatwg.org/#percent-decode).
[[nodiscard]] std::string percent_decode(std::string_view input);

} // namespace platform::url
