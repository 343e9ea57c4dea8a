#include "shell/external.h"

namespace vantorine::shell {

bool is_web_page(const platform::url::Url& url) {
  return url.scheme == "https" || url.scheme == "http";
}

} // namespace vantorine::shell
