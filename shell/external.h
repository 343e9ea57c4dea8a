// Addresses that leave the application for the system browser.
#pragma once

#include "platform/url/url.h"

namespace vantorine::shell {

// True exactly for URLs whose scheme is "http" or "https"; the parser has
// already lower-cased the scheme.
[[nodiscard]] bool is_web_page(const platform::url::Url& url);

} // namespace vantorine::shell
