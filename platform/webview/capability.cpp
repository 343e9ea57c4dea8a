/*
 * Decides whether a page may run a command. Capabilities holds the known permissions by identifier
 * and a list of grants. add checks a capability's URL patterns and permission names, then stores
 * it as a grant. check finds the grants that apply to a page's address and window label, and
 * combines their permissions so that any deny outweighs every allow.
 */
#include "platform/webview/capability.h"

#include "platform/webview/builtin_pages.h"
#include "platform/webview/detail/capabilities.h"

#include <algorithm>

namespace platform::webview {

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

} // namespace

namespace detail {

// When two permissions share an identifier, emplace keeps the first one.
Capabilities::Capabilities(const std::vector<Permission>& permissions) {
  for (const auto& permission : permissions) {
    permissions_.emplace(permission.identifier, permission);
  }
}

std::expected<void, std::string> Capabilities::add(const Capability& capability) {
  if (capability.identifier.empty()) {
    return std::unexpected("a capability needs an identifier");
  }
  // The remote URL patterns and permissions start empty and are filled below only after each is
  // checked, so a failing capability adds nothing.
  Grant grant{capability.identifier, capability.builtin_pages, {}, capability.windows, {}};
  for (const auto& pattern : capability.remote_urls) {
    auto parsed = UrlPattern::parse(pattern);
    if (!parsed) {
      return std::unexpected("capability " + capability.identifier + ": " + parsed.error());
    }
    grant.remote_urls.push_back(std::move(*parsed));
  }
  for (const auto& permission : capability.permissions) {
    if (!permissions_.contains(permission)) {
      return std::unexpected("capability " + capability.identifier +
                             " names the unknown permission " + permission);
    }
    grant.permissions.push_back(permission);
  }
  // The duplicate check and the insertion happen under one lock, so two concurrent adds with the
  // same identifier cannot both succeed.
  std::lock_guard lock(mutex_);
  if (std::any_of(grants_.begin(), grants_.end(),
                  [&](const Grant& other) { return other.identifier == grant.identifier; })) {
    return std::unexpected("capability " + capability.identifier + " exists already");
  }
  grants_.push_back(std::move(grant));
  return {};
}

// A grant with no window patterns applies nowhere. For a built-in page only the builtin_pages
// choice counts, and remote_urls are not consulted.
bool Capabilities::applies(const Grant& grant, const url::Url& page, bool builtin,
                           std::string_view window_label) const {
  const bool window_matches =
      std::any_of(grant.windows.begin(), grant.windows.end(),
                  [&](const std::string& pattern) { return glob_match(pattern, window_label); });
  if (!window_matches) {
    return false;
  }
  if (builtin) {
    return grant.builtin_pages == BuiltinPages::Included;
  }
  return std::any_of(grant.remote_urls.begin(), grant.remote_urls.end(),
                     [&](const UrlPattern& pattern) { return pattern.matches(page); });
}

std::expected<void, std::string> Capabilities::check(std::string_view command,
                                                     std::string_view page_url,
                                                     std::string_view window_label) const {
  const auto refusal = [&](std::string_view how) {
    return std::unexpected("command " + std::string(command) + " is " + std::string(how) + " on " +
                           std::string(page_url));
  };
  auto page = url::parse(page_url);
  if (!page) {
    return refusal("not allowed");
  }
  const bool builtin = is_builtin_page_url(page_url);
  bool allowed = false;
  bool denied = false;
  std::lock_guard lock(mutex_);
  for (const auto& grant : grants_) {
    if (!applies(grant, *page, builtin, window_label)) {
      continue;
    }
    for (const auto& identifier : grant.permissions) {
      // find succeeds here because add refuses unknown permissions.
      const auto& permission = permissions_.find(identifier)->second;
      allowed = allowed || contains(permission.allow, command);
      denied = denied || contains(permission.deny, command);
    }
  }
  // A command allowed by one applying grant and denied by another is refused as denied.
  if (denied) {
    return refusal("denied");
  }
  if (!allowed) {
    return refusal("not allowed");
  }
  return {};
}

} // namespace detail
} // namespace platform::webview
