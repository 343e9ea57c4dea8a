/*
 * Decides whether a URL may go to the system browser and opens it. try_open holds the shared
 * logic, and its Refusal tells a non-web address apart from an opener failure. open_in_browser
 * reports errors with the full address. open_in_browser_for_log describes the outcome in log form,
 * with the address shortened by log_address and the opener's error escaped by log_value.
 */
#include "shell/external.h"

#include "platform/opener/opener.h"
#include "shell/log_text.h"

namespace vantorine::shell {
namespace {

// Why an address did not reach the browser: not a web page (no opener
// error), or the opener's error.
struct Refusal {
  // Empty means the address was refused for not being a web page; a value holds the opener's own
  // error.
  std::optional<std::string> opener_error;
};

std::expected<void, Refusal> try_open(const platform::url::Url& url) {
  // The scheme is checked first, so only http and https addresses reach the opener.
  if (!is_web_page(url)) {
    return std::unexpected(Refusal{});
  }
  if (auto opened = platform::opener::open(url.href()); !opened) {
    return std::unexpected(Refusal{std::move(opened.error())});
  }
  return {};
}

std::string refusal_text(const std::string& address, const Refusal& refusal,
                         const std::string& opener_error) {
  if (!refusal.opener_error) {
    return "not opening " + address + ": not a web page";
  }
  return "couldn't open " + address + ": " + opener_error;
}

} // namespace

bool is_web_page(const platform::url::Url& url) {
  return url.scheme == "https" || url.scheme == "http";
}

std::expected<void, std::string> open_in_browser(const platform::url::Url& url) {
  auto opened = try_open(url);
  if (!opened) {
    const auto& refusal = opened.error();
    return std::unexpected(refusal_text(url.href(), refusal, refusal.opener_error.value_or("")));
  }
  return {};
}

std::string open_in_browser_for_log(const platform::url::Url& url, std::string_view own_scheme) {
  // Built before opening, so the log never shows the full address.
  const std::string address = log_address(url, own_scheme);
  auto opened = try_open(url);
  if (!opened) {
    const auto& refusal = opened.error();
    return refusal_text(address, refusal, log_value(refusal.opener_error.value_or("")));
  }
  return "opened " + address + " in the browser";
}

} // namespace vantorine::shell
