#include "platform/webview/detail/url_pattern.h"

namespace platform::webview::detail {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy matching that backtracks only to the last "*", which is enough
  // because a later "*" can always absorb what an earlier one would have.
  std::size_t p = 0;
  std::size_t t = 0;
  // star holds the index of the last "*" seen and resume the text index where its run began; on a
  // mismatch the star swallows one more character. Pattern "/a*c" on "/abxc": the star takes "b",
  // then "bx", then "c" matches.
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
  const auto quoted = "URL pattern \"" + std::string(pattern) + "\"";
  const auto scheme_end = pattern.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::unexpected(quoted + " has no scheme and host");
  }
  // The search starts after "://" so that the separator's own slashes are not taken for the path.
  const auto path_start = pattern.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) {
    return std::unexpected(quoted + " has no path (\"/*\" stands for every page)");
  }
  const auto origin_text = pattern.substr(0, path_start);
  if (origin_text.find('*') != std::string_view::npos) {
    return std::unexpected(quoted + " has a \"*\" before its path");
  }
  auto parsed = url::parse(origin_text);
  if (!parsed) {
    return std::unexpected(quoted + ": " + parsed.error());
  }
  auto origin = parsed->origin();
  if (origin.is_opaque()) {
    return std::unexpected(quoted + " names no origin");
  }
  return UrlPattern(std::move(origin), std::string(pattern.substr(path_start)));
}

bool UrlPattern::matches(const url::Url& url) const {
  return url.origin().same_origin(origin_) &&
         glob_match(path_, url.serialize_path() + url.search());
}

} // namespace platform::webview::detail
