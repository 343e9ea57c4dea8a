// Addresses that leave the application for the system browser.
#pragma once

#include "platform/url/url.h"

#include <expected>
#include <string>
#include <string_view>

namespace vantorine::shell {

// True exactly for URLs whose scheme is "http" or "https"; the parser has
// already lower-cased the scheme.
[[nodiscard]] bool is_web_page(const platform::url::Url& url);

// Opens a web page with the system's default handler. Fails with "not opening
// {url}: not a web page" for anything else, and with "couldn't open {url}:
// {error}" when the system's opener cannot be started.
[[nodiscard]] std::expected<void, std::string> open_in_browser(const platform::url::Url& url);

// Opens a web page as open_in_browser does and tells how it went in the log's
// words: "opened {url} in the browser", or the same error texts, with the
// address as log_address writes it and the opener's error escaped.
[[nodiscard]] std::string open_in_browser_for_log(const platform::url::Url& url,
                                                  std::string_view own_scheme);

} // namespace vantorine::shell
