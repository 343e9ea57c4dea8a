#include "src/links.h"

#include "platform/sodium/sodium.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <array>

namespace vantorine {
namespace {

constexpr std::array<std::string_view, 7> app_pages = {"p",       "invite",   "welcome",  "connect",
                                                       "sign-in", "machines", "dashboard"};

bool is_state_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::optional<DeepLink> auth_link(const platform::url::FormPairs& query) {
  auto code = platform::url::first_value(query, "code");
  if (!code || code->empty() || code->size() > max_code_bytes) {
    return std::nullopt;
  }
  auto state = platform::url::first_value(query, "state");
  if (!state || state->size() < min_state_length || state->size() > max_state_length ||
      !std::ranges::all_of(*state, is_state_character)) {
    return std::nullopt;
  }
  return DeepLink{DeepLink::Auth{.code = std::move(*code), .state = std::move(*state)}};
}

std::optional<DeepLink> open_link(const platform::url::FormPairs& query) {
  auto path = platform::url::first_value(query, "path");
  if (!path || !is_app_page(*path)) {
    return std::nullopt;
  }
  return DeepLink{DeepLink::Open{.path = std::move(*path)}};
}

} // namespace

bool is_app_path(std::string_view path) {
  if (!path.starts_with('/')) {
    return false;
  }
  path.remove_prefix(1);
  const std::string_view segment = path.substr(0, path.find_first_of("/?#"));
  return std::ranges::find(app_pages, segment) != app_pages.end();
}

bool is_app_page(std::string_view path) {
  // After the first "/", a second one (or a backslash, its equal in web
  // addresses) would start a host; without one, resolving changes only the
  // path, so any web address serves as the base.
  if (!path.starts_with('/') || path.starts_with("//") || path.starts_with("/\\")) {
    return false;
  }
  // The parser drops tabs and line breaks before it reads anything, so "/\n/"
  // would start a host all the same.
  if (path.find_first_of("\t\n\r") != std::string_view::npos) {
    return false;
  }
  static const platform::url::Url base = *platform::url::parse("http://localhost/");
  const auto resolved = platform::url::parse(path, &base);
  return resolved && is_app_path(resolved->pathname());
}

std::optional<platform::url::Url> link_in_args(std::span<const std::string> args,
                                               std::string_view scheme) {
  if (args.size() != 2) {
    return std::nullopt;
  }
  // An argument that is not UTF-8 cannot be a link.
  if (!platform::text::is_utf8(args[1])) {
    return std::nullopt;
  }
  auto link = platform::url::parse(args[1]);
  if (!link || link->scheme != scheme) {
    return std::nullopt;
  }
  return std::move(*link);
}

std::optional<DeepLink> deep_link(const platform::url::Url& link, std::string_view scheme) {
  if (link.scheme != scheme || !link.host) {
    return std::nullopt;
  }
  // The host of a link in a non-web scheme keeps its case: "OPEN" is not "open".
  const std::string host = platform::url::serialize_host(*link.host);
  const auto query = platform::url::parse_form(link.query.value_or(""));
  if (host == "auth") {
    return auth_link(query);
  }
  if (host == "open") {
    return open_link(query);
  }
  return std::nullopt;
}

std::string new_state() {
  std::array<unsigned char, 32> bytes{};
  platform::sodium::random_bytes(bytes);
  constexpr std::string_view digits = "0123456789abcdef";
  std::string state;
  state.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    state += digits[byte >> 4];
    state += digits[byte & 0x0F];
  }
  return state;
}

platform::url::Url sign_in_url(const Site& site, std::string_view state, std::string_view scheme) {
  // The site's URL is its origin with the path "/", so resolving the path
  // against it comes down to setting the path.
  platform::url::Url url = site.url();
  url.path = std::vector<std::string>{"desktop", "sign-in"};
  url.query = platform::url::serialize_form(
      {{"state", std::string(state)}, {"scheme", std::string(scheme)}});
  url.fragment.reset();
  return url;
}

} // namespace vantorine
