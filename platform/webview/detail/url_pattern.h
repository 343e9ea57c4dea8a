// Patterns for page addresses and window labels, as capabilities use them.
#pragma once

#include "platform/url/url.h"

#include <expected>
#include <string>
#include <string_view>

namespace platform::webview::detail {

// Whether `text` matches `pattern`, where "*" stands for any run of characters.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// An origin followed by a path pattern: "https://example.com/*".
class UrlPattern {
public:
  [[nodiscard]] static std::expected<UrlPattern, std::string> parse(std::string_view pattern);

  // Same origin, and the path with its query matches the path pattern.
  [[nodiscard]] bool matches(const url::Url& url) const;

private:
  UrlPattern(url::Origin origin, std::string path)
      : origin_(std::move(origin)), path_(std::move(path)) {}

  url::Origin origin_;
  std::string path_;
};

} // namespace platform::webview::detail
