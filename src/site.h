// The site: the one web origin whose pages the application's windows show.
#pragma once

#include "platform/url/url.h"

#include <expected>
#include <string>
#include <string_view>

namespace vantorine {

// The application's own URL scheme.
inline constexpr std::string_view app_scheme = "vantorine";

class Site {
public:
  // The site of `address` (the build setting VANTORINE_SITE_URL): an absolute
  // http(s) URL. Only its origin counts.
  [[nodiscard]] static std::expected<Site, std::string> create(std::string_view address);

  // The site's origin as a URL: scheme, host, port and the path "/".
  [[nodiscard]] const platform::url::Url& url() const { return url_; }
  // The application's URL scheme, "vantorine".
  [[nodiscard]] const std::string& scheme() const { return scheme_; }

  // The origin's serialization, with no trailing "/", e.g. "https://host:8443".
  [[nodiscard]] std::string origin_text() const;
  // True when `other` has the site's origin. Opaque origins never match.
  [[nodiscard]] bool owns(const platform::url::Url& other) const;

private:
  Site(platform::url::Url url, std::string scheme)
      : url_(std::move(url)), scheme_(std::move(scheme)) {}

  platform::url::Url url_;
  std::string scheme_;
};

} // namespace vantorine
