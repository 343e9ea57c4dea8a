// The program's start-up and the callbacks through which the webview shell
// drives the application for the rest of its life.
#pragma once

#include "platform/webview/app.h"
#include "src/config.h"
#include "src/desktop.h"
#include "src/site.h"

#include <optional>
#include <span>
#include <string>

namespace vantorine {

// Runs the program built with `settings` on its command-line arguments (its
// own path first) and returns the process's exit status: 1 for an unusable
// site address, 101 when the application cannot be built, else the event
// loop's status.
[[nodiscard]] int run(std::span<const std::string> args, const BuildSettings& settings);

// The page the first window opens on: the page of the first open link among
// the command line's link and the links the system delivered at launch,
// else "/dashboard".
[[nodiscard]] std::string launch_page(std::span<const std::string> args,
                                      std::span<const platform::url::Url> delivered,
                                      const Site& site);

// Only close requests concern the application: the close sequence holds the
// first one back.
void on_window_event(Context& context, platform::webview::Window& window,
                     platform::webview::WindowEvent& event);

} // namespace vantorine
