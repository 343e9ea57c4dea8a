// The checks of one command call that need nothing but the call itself.
#pragma once

#include "platform/webview/capability.h"
#include "platform/webview/command.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webview::detail {

// JSON from a page, refused when it nests deeper than `max_json_depth`:
// nlohmann/json recurses on nesting, so deep input would end the program.
inline constexpr std::size_t max_json_depth = 128;
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_page_json(std::string_view text);

struct CommandRequest {
  std::string command;
  nlohmann::json arguments; // an object
};

// A message from the page: an object with the command's name and, when
// given, its arguments as an object.
[[nodiscard]] std::expected<CommandRequest, std::string>
parse_request(const nlohmann::json& message);

[[nodiscard]] std::expected<void, std::string> check_arguments(const CommandSignature& command,
                                                               const nlohmann::json& arguments);

// The shell's own commands and permissions.
inline constexpr std::string_view start_drag_command = "shell:window:start_drag";
inline constexpr std::string_view toggle_maximize_command = "shell:window:toggle_maximize";
[[nodiscard]] std::vector<CommandSignature> shell_commands();
[[nodiscard]] std::vector<Permission> shell_permissions();

// Command names unique and not in the shell's namespace; permission
// identifiers unique, naming only known commands.
[[nodiscard]] std::expected<void, std::string>
check_command_table(const std::vector<CommandSignature>& commands,
                    const std::vector<Permission>& permissions);

} // namespace platform::webview::detail
