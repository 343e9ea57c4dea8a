/*
 * Builds and recognizes built-in page addresses from builtin_scheme and builtin_host.
 */
#include "platform/webview/builtin_pages.h"

#include "platform/url/url.h"

namespace platform::webview {

std::string builtin_page_url(std::string_view path) {
  std::string url = std::string(builtin_scheme) + "://" + std::string(builtin_host);
  // Both "index.html" and "/index.html" give the same address.
  if (!path.starts_with('/')) {
    url += '/';
  }
  return url + std::string(path);
}

bool is_builtin_page_url(std::string_view url) {
  auto parsed = url::parse(url);
  // Any explicit port makes the address not built-in.
  return parsed && parsed->scheme == builtin_scheme && parsed->host &&
         url::serialize_host(*parsed->host) == builtin_host && !parsed->port;
}

} // namespace platform::webview
