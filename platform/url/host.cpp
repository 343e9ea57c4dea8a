// The host parser and serializer.
// https://url.spec.whatwg.org/#host-parsing
// https://url.spec.whatwg.org/#host-serializing
#include "platform/text/utf8.h"
#include "platform/url/detail/code_points.h"
#include "platform/url/detail/host_parser.h"
#include "platform/url/url.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace platform::url {

namespace {

using detail::ascii_lowercase;
using detail::c0_control_percent_encode_set;
using detail::forbidden_domain_code_points;
using detail::forbidden_host_code_points;
using detail::is_ascii_digit;
using detail::is_ascii_hex_digit;
using detail::percent_encode;

// https://url.spec.whatwg.org/#ipv4-number-parser
// The number, or nullopt for failure; numbers too big for 64 bits are
// reported as UINT64_MAX, which every caller treats as out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // 1. If input is the empty string, then return failure.
  if (input.empty()) {
    return std::nullopt;
  }
  // 3-4. "0x" means hexadecimal, a leading "0" octal.
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // 5. If input is the empty string, then return (0, true).
  if (input.empty()) {
    return 0;
  }
  // 6. A code point that is not a radix-R digit is a failure.
  const auto is_digit = [radix](char c) {
    switch (radix) {
    case 8:
      return c >= '0' && c <= '7';
    case 10:
      return is_ascii_digit(c);
    default:
      return is_ascii_hex_digit(c);
    }
  };
  if (!std::ranges::all_of(input, is_digit)) {
    return std::nullopt;
  }
  // 7. The value represented in radix R.
  std::uint64_t output = 0;
  const auto [end, error] =
      std::from_chars(input.data(), input.data() + input.size(), output, radix);
  if (error == std::errc::result_out_of_range) {
    return UINT64_MAX;
  }
  return output;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  // 1-3. The last part, ignoring one empty part after a final dot.
  if (input.ends_with('.')) {
    input.remove_suffix(1);
  }
  const std::size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  // Every IPv4 number starts with a digit ("0x" and octal ones with "0"), so
  // the usual last label, a word, is done with here.
  if (last.empty() || !is_ascii_digit(last.front())) {
    return false;
  }
  // 4. Only ASCII digits.
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) {
    return true;
  }
  // 5. Or an IPv4 number in any form.
  return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::expected<Host, std::string> parse_ipv4(std::string_view input) {
  // 1-2. Split on dots; one trailing empty part is dropped.
  if (input.size() > 1 && input.ends_with('.')) {
    input.remove_suffix(1);
  }
  // 4-6. At most four parts, each a number.
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(input.find('.', start), input.size());
    if (count == numbers.size()) {
      return std::unexpected("invalid IPv4 address");
    }
    const std::optional<std::uint64_t> number = parse_ipv4_number(input.substr(start, end - start));
    if (!number) {
      return std::unexpected("invalid IPv4 address");
    }
    numbers[count++] = *number;
    if (end == input.size()) {
      break;
    }
    start = end + 1;
  }
  // 8. Every part but the last fits in a byte.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) {
      return std::unexpected("invalid IPv4 address");
    }
  }
  // 9. The last part fills the remaining bytes.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) {
    return std::unexpected("invalid IPv4 address");
  }
  // 10-13. Combine the parts, high byte first.
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t counter = 0; counter + 1 < count; ++counter) {
    ipv4 += numbers[counter] << (8 * (3 - counter));
  }
  return Ipv4Address{static_cast<std::uint32_t>(ipv4)};
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::expected<Host, std::string> parse_ipv6(std::string_view input) {
  const auto failure = [] { return std::unexpected<std::string>("invalid IPv6 address"); };
  Ipv6Address address;
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto c = [&] { return pointer < input.size() ? input[pointer] : '\0'; };
  const auto at_eof = [&] { return pointer >= input.size(); };

  // 5. A leading "::".
  if (c() == ':') {
    if (pointer + 1 >= input.size() || input[pointer + 1] != ':') {
      return failure();
    }
    pointer += 2;
    compress = ++piece_index;
  }
  // 6. The pieces.
  while (!at_eof()) {
    if (piece_index == 8) {
      return failure();
    }
    if (c() == ':') {
      if (compress) {
        return failure();
      }
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && !at_eof() && is_ascii_hex_digit(c())) {
      value = value * 0x10 + static_cast<std::uint32_t>(detail::hex_value(c()));
      ++pointer;
      ++length;
    }
    if (c() == '.' && !at_eof()) {
      // An IPv4 address in the last two pieces.
      if (length == 0) {
        return failure();
      }
      pointer -= length;
      if (piece_index > 6) {
        return failure();
      }
      int numbers_seen = 0;
      while (!at_eof()) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return failure();
          }
        }
        if (at_eof() || !is_ascii_digit(c())) {
          return failure();
        }
        while (!at_eof() && is_ascii_digit(c())) {
          const auto number = static_cast<std::uint32_t>(c() - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return failure();
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) {
            return failure();
          }
          ++pointer;
        }
        address.pieces[piece_index] =
            static_cast<std::uint16_t>(address.pieces[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece_index;
        }
      }
      if (numbers_seen != 4) {
        return failure();
      }
      break;
    }
    if (!at_eof() && c() == ':') {
      ++pointer;
      if (at_eof()) {
        return failure();
      }
    } else if (!at_eof()) {
      return failure();
    }
    address.pieces[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // 7. Move the pieces after the compression to the end.
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address.pieces[piece_index], address.pieces[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // 8. Without compression there must be eight pieces.
    return failure();
  }
  return address;
}

} // namespace

namespace {

// An ASCII domain with no percent sign needs no decoding and no IDNA: domain
// to ASCII only lower-cases it (ICU is not asked about xn-- labels either:
// an ASCII domain is taken as it is). Any byte of 0x80 or more, or a "%"
// that may decode to one, takes the full path. One table lookup per byte
// tells both that and whether a forbidden domain code point is there.
enum : std::uint8_t { needs_full_path = 1, forbidden_in_domain = 2 };
constexpr std::array<std::uint8_t, 256> plain_domain_classes = [] {
  std::array<std::uint8_t, 256> classes{};
  for (unsigned byte = 0; byte < classes.size(); ++byte) {
    const auto c = static_cast<char>(byte);
    if (byte >= 0x80 || c == '%') {
      classes[byte] |= needs_full_path;
    }
    if (forbidden_domain_code_points.contains(c)) {
      classes[byte] |= forbidden_in_domain;
    }
  }
  return classes;
}();

bool set_ipv4(std::string_view ascii_domain, std::optional<Host>& host, std::string& error) {
  std::expected<Host, std::string> ipv4 = parse_ipv4(ascii_domain);
  if (!ipv4) {
    error = std::move(ipv4.error());
    return false;
  }
  host = *ipv4;
  return true;
}

bool set_domain_or_ipv4(std::string&& ascii_domain, std::optional<Host>& host, std::string& error) {
  // 8. A domain that ends in a number is an IPv4 address.
  if (ends_in_a_number(ascii_domain)) {
    return set_ipv4(ascii_domain, host, error);
  }
  // 9. Return asciiDomain.
  host.emplace(std::in_place_type<Domain>, std::move(ascii_domain));
  return true;
}

} // namespace

// https://url.spec.whatwg.org/#concept-host-parser
bool detail::parse_host_into(std::string_view input, bool special, std::optional<Host>& host,
                             std::string& error) {
  const auto fail = [&error](std::string_view text) {
    error = text;
    return false;
  };
  // 1. A bracketed IPv6 address.
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) {
      return fail("invalid IPv6 address");
    }
    std::expected<Host, std::string> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) {
      return fail(address.error());
    }
    host = *address;
    return true;
  }
  // 2. Hosts of non-special URLs are opaque.
  if (!special) {
    if (input.empty()) {
      host = EmptyHost{};
      return true;
    }
    // The opaque-host parser: a forbidden host code point fails, the rest is
    // UTF-8 percent-encoded with the C0 control percent-encode set.
    if (std::ranges::any_of(input, [](char c) { return forbidden_host_code_points.contains(c); })) {
      return fail("invalid host character");
    }
    std::string& text = std::get<OpaqueHost>(host.emplace(std::in_place_type<OpaqueHost>)).text;
    text.reserve(input.size());
    percent_encode(text, input, c0_control_percent_encode_set);
    return true;
  }
  // 3. Assert: input is not the empty string.
  if (input.empty()) {
    return fail("empty host");
  }
  std::uint8_t classes = 0;
  for (const char c : input) {
    classes |= plain_domain_classes[static_cast<unsigned char>(c)];
  }
  if ((classes & needs_full_path) == 0) {
    if ((classes & forbidden_in_domain) != 0) {
      return fail("invalid domain character");
    }
    // IPv4 numbers read hex digits and "0x" in either case, so the check
    // needs no lower-cased copy; a domain is lower-cased where it is kept.
    if (ends_in_a_number(input)) {
      return set_ipv4(input, host, error);
    }
    std::string& text = std::get<Domain>(host.emplace(std::in_place_type<Domain>)).text;
    text.assign(input);
    for (char& c : text) {
      c = ascii_lowercase(c);
    }
    return true;
  }
  // 5. The percent-decoded host as UTF-8; the domain parser fails on the
  //    U+FFFD that replaces invalid bytes.
  std::string domain = percent_decode(input);
  if (!platform::text::is_utf8(domain)) {
    domain = platform::text::to_utf8(domain);
  }
  // 6-7. Domain to ASCII.
  std::expected<std::string, std::string> ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) {
    return fail(ascii_domain.error());
  }
  return set_domain_or_ipv4(std::move(*ascii_domain), host, error);
}

std::expected<Host, std::string> parse_host(std::string_view input, HostKind kind) {
  std::optional<Host> host;
  std::string error;
  if (!detail::parse_host_into(input, kind == HostKind::Special, host, error)) {
    return std::unexpected(std::move(error));
  }
  return std::move(*host);
}

namespace {

// https://url.spec.whatwg.org/#concept-ipv4-serializer
void serialize_ipv4(std::string& output, std::uint32_t address) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    output += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) {
      output += '.';
    }
  }
}

// https://url.spec.whatwg.org/#concept-ipv6-serializer
void serialize_ipv6(std::string& output, const Ipv6Address& address) {
  // 2. The compressed piece: the first longest run of two or more zeros.
  std::optional<std::size_t> compress;
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address.pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address.pieces[end] == 0) {
      ++end;
    }
    if (end - i > longest) {
      longest = end - i;
      compress = i;
    }
    i = end;
  }
  // 4. The pieces, in lower-case hexadecimal, with "::" at the run.
  bool ignore0 = false;
  for (std::size_t piece_index = 0; piece_index < 8; ++piece_index) {
    if (ignore0 && address.pieces[piece_index] == 0) {
      continue;
    }
    ignore0 = false;
    if (compress == piece_index) {
      output += piece_index == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::array<char, 4> digits{};
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(),
                                            address.pieces[piece_index], 16);
    output.append(digits.data(), end);
    if (piece_index != 7) {
      output += ':';
    }
  }
}

} // namespace

// https://url.spec.whatwg.org/#concept-host-serializer
std::string serialize_host(const Host& host) {
  std::string output;
  std::visit(
      [&output](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Ipv4Address>) {
          serialize_ipv4(output, value.value);
        } else if constexpr (std::is_same_v<T, Ipv6Address>) {
          output += '[';
          serialize_ipv6(output, value);
          output += ']';
        } else if constexpr (std::is_same_v<T, EmptyHost>) {
          // The empty host serializes to nothing.
        } else {
          output += value.text;
        }
      },
      host);
  return output;
}

} // namespace platform::url
