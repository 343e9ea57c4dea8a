// The permissions and capabilities of one application, and the check that
// runs before every command.
#pragma once

#include "platform/webview/capability.h"
#include "platform/webview/detail/url_pattern.h"

#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webview::detail {

// A permission allows some commands and denies others. A denial wins over an
// allowance from any other permission that applies to the same page.
struct Permission {
  std::string identifier;
  std::vector<std::string> allow; // command names
  std::vector<std::string> deny;
};

class Capabilities {
public:
  explicit Capabilities(const std::vector<Permission>& permissions);

  [[nodiscard]] std::expected<void, std::string> add(const Capability& capability);

  // Passes when a capability that applies to the page grants `command` and
  // none that applies denies it.
  [[nodiscard]] std::expected<void, std::string>
  check(std::string_view command, std::string_view page_url, std::string_view window_label) const;

private:
  struct Grant {
    std::string identifier;
    BuiltinPages builtin_pages;
    std::vector<UrlPattern> remote_urls;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
  };
  [[nodiscard]] bool applies(const Grant& grant, const url::Url& page, bool builtin,
                             std::string_view window_label) const;

  std::map<std::string, Permission, std::less<>> permissions_;
  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
};

} // namespace platform::webview::detail
