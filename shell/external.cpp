#include "shell/external.h"

#include "platform/opener/opener.h"

namespace vantorine::shell {

bool is_web_page(const platform::url::Url& url) {
  return url.scheme == "https" || url.scheme == "http";
}

std::expected<void, std::string> open_in_browser(const platform::url::Url& url) {
  const std::string address = url.href();
  if (!is_web_page(url)) {
    return std::unexpected("not opening " + address + ": not a web page");
  }
  if (auto opened = platform::opener::open(address); !opened) {
    return std::unexpected("couldn't open " + address + ": " + opened.error());
  }
  return {};
}

} // namespace vantorine::shell
