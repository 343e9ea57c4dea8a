// The page bridge: the script that gives the site's pages
// `window.vantorineApp`, and the page commands that it sends, each declared
// once in one table from which the rest is derived.
#pragma once

#include "platform/webview/app.h"
#include "shell/log.h"
#include "src/desktop.h"
#include "src/site.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantorine::bridge {

// The text of the script that defines `window.vantorineApp` in pages of the
// site's origin and nowhere else. `system` names the operating system to the
// pages ("macos" or "linux").
[[nodiscard]] std::string script(const Site& site, std::string_view version,
                                 shell::System system = shell::this_system);

// The page commands with their arguments, for the command channel to check
// before they reach `on_command`.
[[nodiscard]] std::vector<platform::webview::CommandSignature> command_signatures();

// The "site-page" capability: the site's pages and the built-in ones, in
// every window, may use the drag region and every page command.
[[nodiscard]] platform::webview::Capability site_capability(const Site& site);

// The command handler: runs the page commands after the site-page check, at
// once or as tasks on the runtime.
void on_command(Context& context, platform::webview::Invocation& invocation);

// Passes when `window` shows a page of the site at this moment; otherwise
// fails with "only the site's pages may ask". Main thread only.
[[nodiscard]] std::expected<void, std::string> site_page(const Site& site,
                                                         const platform::webview::Window& window);

} // namespace vantorine::bridge
