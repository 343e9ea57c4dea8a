#include "src/bridge.h"

#include "platform/runtime/runtime.h"
#include "platform/text/utf8.h"
#include "platform/url/url.h"
#include "shell/external.h"
#include "src/connect.h"
#include "src/links.h"
#include "src/sign_in.h"
#include "src/windows.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>
#include <variant>

namespace vantorine::bridge {

namespace {

namespace webview = platform::webview;
using webview::Answer;
using webview::Window;

constexpr std::string_view not_a_site_page = "only the site's pages may ask";
// Far longer than any address or page path of the site; a longer one is
// refused before any window or process is touched.
constexpr std::size_t max_address_bytes = 8 * 1024;

// `text` as a JSON string literal. Bytes that are not UTF-8 become U+FFFD
// rather than an exception.
std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view platform_name(shell::System system) {
  switch (system) {
  case shell::System::MacOS:
    return "macos";
  case shell::System::Linux:
    break;
  }
  return "linux";
}

Answer outcome(const std::expected<void, std::string>& done) {
  if (!done) {
    return std::unexpected(done.error());
  }
  return nullptr;
}

// Sign-in.

Answer sign_in_start(Context& context, Window& /*window*/, const std::string& /*argument*/) {
  Desktop& desktop = context.desktop;
  std::string state = new_state();
  const auto address = sign_in_url(desktop.site, state, desktop.site.scheme());
  desktop.sign_in.start(std::move(state));
  desktop.write_log("sign-in: opening the browser");
  return outcome(shell::open_in_browser(address));
}

Answer sign_in_state(Context& context, Window& /*window*/, const std::string& /*argument*/) {
  if (auto state = context.desktop.sign_in.state()) {
    return *state;
  }
  return nullptr;
}

Answer sign_in_take(Context& context, Window& /*window*/, const std::string& /*argument*/) {
  const auto taken = result_json(context.desktop.sign_in.take());
  // The page gets the keys in the order "code", "state"; the channel's JSON
  // keeps keys sorted, which is that order.
  return nlohmann::json::parse(
      taken.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Links and windows.

Answer open_external(Context& /*context*/, Window& /*window*/, const std::string& text) {
  if (text.size() > max_address_bytes) {
    return std::unexpected("not opening an address longer than 8 KiB: " +
                           platform::text::shortened(text));
  }
  const auto url = platform::url::parse(text);
  if (!url) {
    return std::unexpected("not a URL: " + text);
  }
  return outcome(shell::open_in_browser(*url));
}

asio::awaitable<Answer> open_window(Context& context, std::string path) {
  if (path.size() > max_address_bytes) {
    co_return std::unexpected("not opening a path longer than 8 KiB: " +
                              platform::text::shortened(path));
  }
  if (!is_app_page(path)) {
    co_return std::unexpected("not a page of the app: " + path);
  }
  // Named first: g++ 12 may destroy a temporary of a co_await operand twice.
  auto opening = open_from_task(context, std::move(path));
  co_return outcome(co_await std::move(opening));
}

Answer window_minimize(Context& /*context*/, Window& window, const std::string& /*argument*/) {
  return outcome(window.minimize());
}

Answer window_toggle_maximize(Context& /*context*/, Window& window,
                              const std::string& /*argument*/) {
  return outcome(window.toggle_maximize());
}

Answer window_close(Context& /*context*/, Window& window, const std::string& /*argument*/) {
  // As the close button does: the close sequence decides what happens next.
  return outcome(window.close());
}

Answer window_is_maximized(Context& /*context*/, Window& window, const std::string& /*argument*/) {
  auto maximized = window.is_maximized();
  if (!maximized) {
    return std::unexpected(maximized.error());
  }
  return *maximized;
}

// Updates.

Answer update_ready(Context& context, Window& /*window*/, const std::string& /*argument*/) {
  if (auto version = context.desktop.updates.version()) {
    return *version;
  }
  return nullptr;
}

// The installation runs on the runtime's pool, so that no window waits for
// it; the program exits once it is done. With nothing waiting there is
// nothing to install, which is a success.
asio::awaitable<Answer> update_install(Context& context, std::string /*argument*/) {
  context.desktop.write_log("app updates: installing");
  auto& updates = context.desktop.updates;
  auto install = [&updates](std::stop_token) { return updates.install(); };
  auto installing = context.runtime.blocking(std::move(install));
  if (auto installed = co_await std::move(installing); !installed) {
    co_return std::unexpected("couldn't install the update: " + installed.error());
  }
  auto exit = [&app = context.app] { app.exit(0); };
  (void)co_await context.runtime.on_main(std::move(exit));
  co_return nullptr;
}

// The companion app.

asio::awaitable<Answer> connect_status(Context& /*context*/, std::string /*argument*/) {
  auto asking = connect::status(connect::environment());
  const auto status = co_await std::move(asking);
  co_return nlohmann::json(connect::status_text(status));
}

asio::awaitable<Answer> connect_open(Context& context, std::string /*argument*/) {
  context.desktop.write_log("opening Vantorine Connect");
  auto opening = connect::open(connect::environment());
  const auto opened = co_await std::move(opening);
  co_return outcome(opened);
}

// The command table: each page command once, in the order of the command
// list. Everything else (the channel's signatures, the permissions that the
// site capability grants, the members of the page script) comes from it.

// Runs to completion on the main thread, where the channel delivers it.
using AtOnce = Answer (*)(Context&, Window&, const std::string& argument);
// Runs as a task on the runtime and answers when it ends. It gets no window:
// windows belong to the main thread.
using Task = asio::awaitable<Answer> (*)(Context&, std::string argument);

struct PageCommand {
  std::string_view name;
  // Where the page finds it in `window.vantorineApp`: "openWindow", or
  // "auth.start" inside the frozen object "auth".
  std::string_view member;
  // The name of its one text argument; empty when it takes none.
  std::string_view argument;
  std::variant<AtOnce, Task> run;
};

constexpr std::array<PageCommand, 13> page_commands = {{
    {"app_sign_in_start", "auth.start", "", AtOnce{sign_in_start}},
    {"app_sign_in_state", "auth.state", "", AtOnce{sign_in_state}},
    {"app_sign_in_take", "auth.take", "", AtOnce{sign_in_take}},
    {"app_open_window", "openWindow", "path", Task{open_window}},
    {"app_open_external", "openExternal", "url", AtOnce{open_external}},
    {"app_window_minimize", "window.minimize", "", AtOnce{window_minimize}},
    {"app_window_toggle_maximize", "window.toggleMaximize", "", AtOnce{window_toggle_maximize}},
    {"app_window_close", "window.close", "", AtOnce{window_close}},
    {"app_window_is_maximized", "window.isMaximized", "", AtOnce{window_is_maximized}},
    {"app_update_ready", "updates.ready", "", AtOnce{update_ready}},
    {"app_update_install", "updates.install", "", Task{update_install}},
    {"app_connect_status", "connect.status", "", Task{connect_status}},
    {"app_connect_open", "connect.open", "", Task{connect_open}},
}};

// "    openWindow: function (path) { return invoke(\"app_open_window\", { path: path }); },"
std::string member_line(const PageCommand& command, std::string_view name, std::size_t indent) {
  const std::string argument(command.argument);
  std::string line(indent, ' ');
  line += std::string(name) + ": function (" + argument + ") { return invoke(\"" +
          std::string(command.name) + "\"";
  if (!argument.empty()) {
    line += ", { " + argument + ": " + argument + " }";
  }
  return line + "); },";
}

asio::awaitable<void> answer_later(Task task, Context& context, std::string command,
                                   std::string argument, webview::Responder responder) {
  Answer result;
  try {
    auto running = task(context, std::move(argument));
    result = co_await std::move(running);
  } catch (const std::exception& error) {
    result = std::unexpected("command " + command + " failed: " + error.what());
  }
  responder.answer(std::move(result));
}

} // namespace

std::string script(const Site& site, std::string_view version, shell::System system) {
  std::vector<std::string> lines = {
      "(function () {",
      "  if (location.origin !== " + json_string(site.origin_text()) + ") return;",
      "  function invoke(command, args) {",
      "    return " + std::string(webview::invoke_function) +
          "(command, args === undefined ? {} : args);",
      "  }",
      "  window.vantorineApp = Object.freeze({",
      "    info: Object.freeze({ version: " + json_string(version) + ", platform: " +
          json_string(platform_name(system)) + ", scheme: " + json_string(site.scheme()) + " }),",
  };
  std::string_view group; // the frozen object whose members are being written
  for (const auto& command : page_commands) {
    const auto dot = command.member.find('.');
    const std::string_view owner =
        dot == std::string_view::npos ? "" : command.member.substr(0, dot);
    if (owner != group) {
      if (!group.empty()) {
        lines.emplace_back("    }),");
      }
      if (!owner.empty()) {
        lines.push_back("    " + std::string(owner) + ": Object.freeze({");
      }
      group = owner;
    }
    lines.push_back(group.empty() ? member_line(command, command.member, 4)
                                  : member_line(command, command.member.substr(dot + 1), 6));
  }
  if (!group.empty()) {
    lines.emplace_back("    }),");
  }
  lines.emplace_back("  });");
  lines.emplace_back("})();");
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

std::vector<webview::CommandSignature> command_signatures() {
  std::vector<webview::CommandSignature> signatures;
  for (const auto& command : page_commands) {
    webview::CommandSignature signature{std::string(command.name), {}};
    if (!command.argument.empty()) {
      signature.arguments.push_back({std::string(command.argument), webview::ArgumentType::String,
                                     webview::Presence::Required});
    }
    signatures.push_back(std::move(signature));
  }
  return signatures;
}

webview::Capability site_capability(const Site& site) {
  webview::Capability capability{
      .identifier = "site-page",
      .builtin_pages = webview::BuiltinPages::Included,
      .remote_urls = {site.origin_text() + "/*"},
      .windows = {"*"},
      .permissions = {std::string(webview::allow_start_drag),
                      std::string(webview::allow_toggle_maximize)},
  };
  for (const auto& command : page_commands) {
    capability.permissions.push_back(webview::allow_permission(command.name));
  }
  return capability;
}

void on_command(Context& context, webview::Invocation& invocation) {
  const auto* command = std::ranges::find(page_commands, invocation.command, &PageCommand::name);
  if (command == page_commands.end()) {
    invocation.responder.reject("unknown command " + platform::text::shortened(invocation.command));
    return;
  }
  if (auto allowed = site_page(context.desktop.site, *invocation.window); !allowed) {
    invocation.responder.reject(allowed.error());
    return;
  }
  std::string argument;
  if (!command->argument.empty()) {
    // The channel has checked it already; this only keeps a handler safe when
    // it is reached some other way.
    const auto value = invocation.arguments.find(command->argument);
    if (value == invocation.arguments.end() || !value->is_string()) {
      invocation.responder.reject("command " + invocation.command + " needs " +
                                  std::string(command->argument) + " as a string");
      return;
    }
    argument = value->get<std::string>();
  }
  if (const auto* at_once = std::get_if<AtOnce>(&command->run)) {
    invocation.responder.answer((*at_once)(context, *invocation.window, argument));
    return;
  }
  context.runtime.spawn(invocation.command,
                        answer_later(std::get<Task>(command->run), context, invocation.command,
                                     std::move(argument), std::move(invocation.responder)));
}

std::expected<void, std::string> site_page(const Site& site, const Window& window) {
  if (!shows_site_page(site, window)) {
    return std::unexpected(std::string(not_a_site_page));
  }
  return {};
}

} // namespace vantorine::bridge
