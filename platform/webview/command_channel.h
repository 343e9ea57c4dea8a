// The command channel: pages call `window.__channel.invoke(command, args)`,
// which returns a Promise; the channel checks every call (its size, its
// command, the capabilities of the calling page, its arguments) before the
// application's handler sees it, and settles every call with an answer.
#pragma once

#include "platform/webview/capability.h"
#include "platform/webview/command.h"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webview {

namespace detail {
class Capabilities;
} // namespace detail

// The page-side invoke function, for scripts that call the channel.
inline constexpr std::string_view invoke_function = "window.__channel.invoke";

// The channel's own window commands for the drag region, and their permissions.
inline constexpr std::string_view start_drag_command = "channel:window:start_drag";
inline constexpr std::string_view toggle_maximize_command = "channel:window:toggle_maximize";
inline constexpr std::string_view allow_start_drag = "channel:window:allow-start-drag";
inline constexpr std::string_view allow_toggle_maximize = "channel:window:allow-toggle-maximize";
inline constexpr std::string_view deny_start_drag = "channel:window:deny-start-drag";
inline constexpr std::string_view deny_toggle_maximize = "channel:window:deny-toggle-maximize";

// Every command has two permissions: "allow-" and "deny-" followed by its name
// with "_" turned into "-".
[[nodiscard]] std::string allow_permission(std::string_view command);
[[nodiscard]] std::string deny_permission(std::string_view command);

// Delivers the text of one answer to the page that called; callable once,
// from any thread.
using Reply = std::function<void(std::string)>;

class CommandChannel {
public:
  // Fails for commands without a name, declared twice, or in the channel's
  // own "channel:" namespace.
  [[nodiscard]] static std::expected<std::unique_ptr<CommandChannel>, std::string>
  create(std::vector<CommandSignature> commands, CommandHandler on_command);
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // Fails for a taken identifier, an unknown permission or a malformed pattern.
  [[nodiscard]] std::expected<void, std::string> add_capability(const Capability& capability);

  // A message from the relay of `window`'s top frame. Main thread only.
  void receive(Window& window, std::string_view message, Reply reply) const;

private:
  CommandChannel(std::vector<CommandSignature> commands, CommandHandler on_command);
  void dispatch(Window& window, std::string command, nlohmann::json arguments,
                Responder responder) const;

  std::map<std::string, CommandSignature, std::less<>> commands_;
  CommandHandler on_command_;
  std::unique_ptr<detail::Capabilities> capabilities_;
};

} // namespace platform::webview
