// The page bridge: the script that gives the site's pages
// `window.vantorineApp`, and the page commands that it sends.
#pragma once

#include "platform/webview/app.h"
#include "shell/log.h"
#include "src/site.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorine::bridge {

// The text of the script that defines `window.vantorineApp` in pages of the
// site's origin and nowhere else. `system` names the operating system to the
// pages ("macos" or "linux").
[[nodiscard]] std::string script(const Site& site, std::string_view version,
                                 shell::System system = shell::this_system);

// The page commands (config.h's `page_commands`, in that order) with their
// arguments, for the command channel to check before they reach `on_command`.
[[nodiscard]] std::vector<platform::webview::CommandSignature> command_signatures();

// The command handler: runs the page commands, after the site-page check.
// Handled::No for any other command.
[[nodiscard]] platform::webview::Handled on_command(platform::webview::App& app,
                                                    platform::webview::Invocation& invocation);

// Nothing when `window` shows a page of the site at this moment; otherwise
// why it may not ask. Main thread only.
[[nodiscard]] std::optional<std::string> site_page(platform::webview::App& app,
                                                   const platform::webview::Window& window);

} // namespace vantorine::bridge
