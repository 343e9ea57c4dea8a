// Compiled content rule lists for windows' top frames. Depends on WebKitGTK.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace platform::webview::gtk {

// Calls `ready` with the compiled form of the content rule list `rules`, or
// with null when WebKit refuses it. Each list is compiled once and kept for
// the run; `ready` runs at once when it is at hand. Main thread only.
void with_top_frame_filter(const std::string& rules,
                           std::function<void(WebKitUserContentFilter*)> ready);

} // namespace platform::webview::gtk
