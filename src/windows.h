// Site windows: how they are made, what they may show, and how they close.
#pragma once

#include "platform/url/url.h"
#include "platform/webview/app.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vantorine {

// Every site window's settings that do not depend on the window.
inline constexpr std::string_view window_title = "Vantorine";
inline constexpr std::string_view start_page = "/index.html";

// Opens a site window on the site page `path` (resolved against the site's
// address; the site's root when it does not resolve). The window shows the
// start page until the site answers. Main thread only; tasks go through
// Tasks::runtime.on_main.
[[nodiscard]] std::expected<std::shared_ptr<platform::webview::Window>, std::string>
open(platform::webview::App& app, std::string_view path);

// Opens `url` in the system browser and logs how that went.
void open_in_browser(platform::webview::App& app, const platform::url::Url& url);

// A close request for `window`: false holds the close back while the window
// hides, lets its page know and unloads it; the window is destroyed after.
// A second request, or one for a window that is not a site window, goes
// ahead (true). Main thread only.
[[nodiscard]] bool close_requested(platform::webview::App& app, platform::webview::Window& window);

} // namespace vantorine
