// What pages may ask of the application through the command channel:
// permissions name commands, capabilities grant permissions to pages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::webview {

// The attribute that marks an element of a page as a drag region: pressing the
// element itself (not its children) starts moving the window, and a double
// click toggles maximize. Both go through the command channel and need the
// channel's two window permissions.
inline constexpr std::string_view drag_region_attribute = "data-drag-region";

enum class BuiltinPages { Included, Excluded };

// Grants permissions to the pages it applies to: a page applies when its
// window's label matches one of `windows` and its address is one of the
// shell's built-in pages (when included) or matches one of `remote_urls`.
//
// Window patterns are labels where "*" stands for any run of characters.
// Remote URL patterns are an origin followed by a path pattern, for example
// "https://example.com/*": the page's origin must be the same origin, and its
// path and query must match the path pattern, where "*" stands for any run of
// characters.
struct Capability {
  std::string identifier;
  BuiltinPages builtin_pages = BuiltinPages::Excluded;
  std::vector<std::string> remote_urls;
  std::vector<std::string> windows;
  std::vector<std::string> permissions; // permission identifiers
};

} // namespace platform::webview
