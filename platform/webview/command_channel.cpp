/*
 * Builds the channel from the declared commands and takes each page message through it. create
 * validates the names, then the private constructor registers them along with the two built-in
 * window commands and derives an allow and a deny permission for each. receive reads the raw
 * message and wraps the reply in a Responder bound to the call's id. dispatch then checks, in
 * order, the command, the page address, the capability and the arguments. It then runs a built-in
 * window action or hands an Invocation to the application's handler, and every path leaves the
 * responder settled.
 */
#include "platform/webview/command_channel.h"

#include "platform/text/utf8.h"
#include "platform/webview/detail/call_message.h"
#include "platform/webview/detail/capabilities.h"
#include "platform/webview/window.h"

#include <algorithm>
#include <exception>
#include <set>

namespace platform::webview {

namespace {

constexpr std::string_view channel_namespace = "channel:";

// For example, "open_file" becomes "open-file", so allow_permission gives "allow-open-file".
std::string with_hyphens(std::string_view command) {
  std::string text(command);
  std::ranges::replace(text, '_', '-');
  return text;
}

// The four fixed permissions of the built-in window commands come first, followed by one allow and
// one deny permission for each declared command.
std::vector<detail::Permission> permissions_of(const std::vector<CommandSignature>& commands) {
  std::vector<detail::Permission> permissions = {
      {std::string(allow_start_drag), {std::string(start_drag_command)}, {}},
      {std::string(deny_start_drag), {}, {std::string(start_drag_command)}},
      {std::string(allow_toggle_maximize), {std::string(toggle_maximize_command)}, {}},
      {std::string(deny_toggle_maximize), {}, {std::string(toggle_maximize_command)}},
  };
  for (const auto& command : commands) {
    permissions.push_back({allow_permission(command.name), {command.name}, {}});
    permissions.push_back({deny_permission(command.name), {}, {command.name}});
  }
  return permissions;
}

} // namespace

std::string allow_permission(std::string_view command) {
  return "allow-" + with_hyphens(command);
}

std::string deny_permission(std::string_view command) {
  return "deny-" + with_hyphens(command);
}

std::expected<std::unique_ptr<CommandChannel>, std::string>
CommandChannel::create(std::vector<CommandSignature> commands, CommandHandler on_command) {
  std::set<std::string, std::less<>> names;
  for (const auto& command : commands) {
    if (command.name.empty()) {
      return std::unexpected("a command needs a name");
    }
    // The constructor adds the built-ins with emplace, which would skip a key that is already
    // taken. Reserving the prefix keeps a declared command from displacing them.
    if (command.name.starts_with(channel_namespace)) {
      return std::unexpected("command names beginning \"channel:\" are the channel's: " +
                             command.name);
    }
    if (!names.insert(command.name).second) {
      return std::unexpected("command " + command.name + " is declared twice");
    }
  }
  return std::unique_ptr<CommandChannel>(
      new CommandChannel(std::move(commands), std::move(on_command)));
}

CommandChannel::CommandChannel(std::vector<CommandSignature> commands, CommandHandler on_command)
    : on_command_(std::move(on_command)),
      capabilities_(std::make_unique<detail::Capabilities>(permissions_of(commands))) {
  for (auto& command : commands) {
    // The name is copied first because the order in which emplace's arguments are evaluated is
    // unspecified, and moving the command could empty the key.
    auto name = command.name;
    commands_.emplace(std::move(name), std::move(command));
  }
  for (const auto name : {start_drag_command, toggle_maximize_command}) {
    commands_.emplace(std::string(name), CommandSignature{std::string(name), {}});
  }
}

CommandChannel::~CommandChannel() = default;

std::expected<void, std::string> CommandChannel::add_capability(const Capability& capability) {
  return capabilities_->add(capability);
}

void CommandChannel::receive(Window& window, std::string_view message, Reply reply) const {
  auto call = detail::read_call(message);
  if (!call) {
    // A message that can't be read is still answered: with its id when one was read, otherwise
    // with a null id.
    reply(detail::answer_text(call.error().id, std::unexpected(call.error().error)));
    return;
  }
  const detail::CallId id = call->id;
  Responder responder(call->command, [reply = std::move(reply), id](Answer answer) {
    reply(detail::answer_text(id, answer));
  });
  dispatch(window, std::move(call->command), std::move(call->arguments), std::move(responder));
}

void CommandChannel::dispatch(Window& window, std::string command, nlohmann::json arguments,
                              Responder responder) const {
  const auto declared = commands_.find(command);
  if (declared == commands_.end()) {
    responder.reject("unknown command " + text::shortened(command));
    return;
  }
  // The page that the web view shows now decides, not the frame that asked:
  // only the top frame's relay reaches the channel.
  const auto page = window.url();
  if (!page) {
    responder.reject("command " + command + " is not allowed: " + page.error());
    return;
  }
  // Capabilities are checked before arguments, so a page that may not call the command gets the
  // permission error rather than one about its arguments.
  if (auto allowed = capabilities_->check(command, *page, window.label()); !allowed) {
    responder.reject(allowed.error());
    return;
  }
  if (auto checked = check_arguments(declared->second, arguments); !checked) {
    responder.reject(checked.error());
    return;
  }
  // Built-in window commands need no handler and answer null on success.
  if (command == start_drag_command || command == toggle_maximize_command) {
    const auto done =
        command == start_drag_command ? window.start_drag() : window.toggle_maximize();
    responder.answer(done ? Answer(nullptr) : Answer(std::unexpected(done.error())));
    return;
  }
  if (!on_command_) {
    responder.reject("command " + command + " has no handler");
    return;
  }
  Invocation invocation{std::move(command), window.shared_from_this(), std::move(arguments),
                        std::move(responder)};
  // If the handler neither answers nor moves the responder away, the responder's destructor
  // rejects the call when invocation goes out of scope. After an answer or a move, the reject in
  // the catch is ignored.
  try {
    on_command_(invocation);
  } catch (const std::exception& error) {
    invocation.responder.reject("command " + invocation.command + " failed: " + error.what());
  }
}

} // namespace platform::webview
