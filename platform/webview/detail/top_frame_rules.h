// The content rule list that keeps a window's top frame on its own addresses.
#pragma once

#include <span>
#include <string>

namespace platform::webview::detail {

// A WebKit content rule list (JSON) that stops every top-frame document load
// except those of `addresses` and of the shell's built-in pages, before its
// request is sent. An address is an origin ("https://host:port"), matched up
// to the end of the origin, or a non-hierarchical address ("about:blank"),
// matched exactly. Frames inside the page are never stopped.
[[nodiscard]] std::string top_frame_rules(std::span<const std::string> addresses);

} // namespace platform::webview::detail
