// The scripts and names of the command channel in a WebKitGTK web view.
#pragma once

#include <string>

namespace platform::webview::gtk {

// The channel's message handler lives in this isolated script world, which
// page scripts and frames cannot reach.
inline constexpr const char* channel_world = "channel";
inline constexpr const char* channel_handler = "channel";

// Page world, top frame: defines the invoke function, which hands each call
// to the relay as a DOM event on the top window and settles its promise from
// the relay's answer.
[[nodiscard]] std::string invoke_script();

// Isolated world, top frame: relays calls to the message handler and its
// answers back, refuses calls too large to send, and turns presses on drag
// regions into the channel's window commands.
[[nodiscard]] std::string relay_script();

} // namespace platform::webview::gtk
