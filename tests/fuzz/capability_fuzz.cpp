// Capability checks on a page's address: the input is a URL pattern, a
// window pattern, a page address, a window label and a command, one a line.
// A glob matches exactly when a plain dynamic-programming match does; a
// pattern matches only pages of its own origin whose path fits; every page of
// an origin fits "{origin}/*"; a check passes only for a page and window that
// a capability names, and never when another applying one denies it.
#include "platform/webview/builtin_pages.h"
#include "platform/webview/capability.h"
#include "platform/webview/detail/capabilities.h"
#include "platform/webview/detail/url_pattern.h"
#include "tests/fuzz/property.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace url = platform::url;
namespace webview = platform::webview;
namespace detail = platform::webview::detail;

namespace {

// "*" is any run of characters; everything else matches itself.
bool reference_glob(std::string_view pattern, std::string_view text) {
  // matches[j]: pattern[0, i) matches text[0, j).
  std::vector<char> matches(text.size() + 1, 0);
  matches[0] = 1;
  for (const char p : pattern) {
    std::vector<char> next(text.size() + 1, 0);
    if (p == '*') {
      char any = 0;
      for (std::size_t j = 0; j <= text.size(); ++j) {
        any = static_cast<char>(any | matches[j]);
        next[j] = any;
      }
    } else {
      for (std::size_t j = 1; j <= text.size(); ++j) {
        next[j] = static_cast<char>(matches[j - 1] != 0 && text[j - 1] == p);
      }
    }
    matches = std::move(next);
  }
  return matches[text.size()] != 0;
}

std::vector<detail::Permission> permissions(std::string_view command) {
  return {{"allow", {std::string(command)}, {}}, {"deny", {}, {std::string(command)}}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto field = fuzz::fields(fuzz::text(data, size), '\n', 5);
  const auto pattern_text = field[0];
  const auto window_pattern = field[1];
  const auto page_text = field[2];
  const auto label = field[3];
  const auto command = field[4];

  // Globs on short texts only: the reference match is quadratic.
  if (window_pattern.size() * label.size() < 100000) {
    fuzz::require(detail::glob_match(window_pattern, label) ==
                      reference_glob(window_pattern, label),
                  "glob_match agrees with the reference match");
  }

  const auto page = url::parse(page_text);
  const auto pattern = detail::UrlPattern::parse(pattern_text);
  if (pattern && page) {
    const auto path_start = pattern_text.find('/', pattern_text.find("://") + 3);
    const auto origin = url::parse(pattern_text.substr(0, path_start));
    fuzz::require(origin && !origin->origin().is_opaque(), "a pattern names an origin");
    if (pattern->matches(*page)) {
      fuzz::require(page->origin().same_origin(origin->origin()),
                    "a pattern matches only its own origin");
      fuzz::require(detail::glob_match(pattern_text.substr(path_start),
                                       page->serialize_path() + page->search()),
                    "a pattern matches only paths that fit");
    }
  }
  // Web pages only (other schemes' paths need not begin with "/"), on hosts
  // that a pattern can name (no "*").
  if (page && (page->scheme == "http" || page->scheme == "https") &&
      page->origin().serialize().find('*') == std::string::npos) {
    const auto whole_origin = detail::UrlPattern::parse(page->origin().serialize() + "/*");
    fuzz::require(whole_origin && whole_origin->matches(*page),
                  "\"{origin}/*\" matches every page of the origin");
  }

  const webview::Capability allowing{"allowing",
                                     webview::BuiltinPages::Excluded,
                                     {std::string(pattern_text)},
                                     {std::string(window_pattern)},
                                     {"allow"}};
  detail::Capabilities granted(permissions(command));
  if (!granted.add(allowing)) {
    fuzz::require(!pattern, "a capability with a good pattern is taken");
    return 0;
  }
  const bool allowed = granted.check(command, page_text, label).has_value();
  if (allowed) {
    fuzz::require(page && pattern && pattern->matches(*page) &&
                      detail::glob_match(window_pattern, label) &&
                      !webview::is_builtin_page_url(page_text),
                  "a check passes only for the pages and windows named");
  }

  // A denial from another capability that applies wins.
  detail::Capabilities denied(permissions(command));
  fuzz::require(denied.add(allowing).has_value(), "the same capability is taken again");
  fuzz::require(denied
                    .add({"denying",
                          webview::BuiltinPages::Included,
                          {std::string(pattern_text)},
                          {"*"},
                          {"deny"}})
                    .has_value(),
                "a denying capability is taken");
  fuzz::require(!denied.check(command, page_text, label), "a denial wins");
  return 0;
}
