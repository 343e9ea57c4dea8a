// Site windows: how they are made, what they may show, and how they close.
#pragma once

#include "platform/url/url.h"
#include "platform/webview/app.h"
#include "src/desktop.h"

#include <asio/awaitable.hpp>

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
// start page until the site answers. Main thread only.
[[nodiscard]] std::expected<std::shared_ptr<platform::webview::Window>, std::string>
open(Context& context, std::string_view path);

// The same from a task: the window is made on the main thread, and only the
// outcome comes back, since the window belongs to that thread.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> open_from_task(Context& context,
                                                                               std::string path);

// Opens `url` in the system browser and logs how that went.
void open_in_browser(const Desktop& desktop, const platform::url::Url& url);

// A close request for `window`: false holds the close back while the window
// hides, lets its page know and unloads it; the window is destroyed after.
// A second request, or one for a window that is not a site window, goes
// ahead (true). Main thread only.
[[nodiscard]] bool close_requested(Context& context, platform::webview::Window& window);

} // namespace vantorine
