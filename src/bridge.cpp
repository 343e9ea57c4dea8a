#include "src/bridge.h"

#include "platform/runtime/runtime.h"
#include "platform/url/url.h"
#include "shell/external.h"
#include "src/config.h"
#include "src/desktop.h"
#include "src/links.h"
#include "src/sign_in.h"
#include "src/windows.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <expected>
#include <utility>
#include <variant>

namespace vantorine::bridge {

namespace {

using platform::webview::Answer;
using platform::webview::App;
using platform::webview::Window;

constexpr std::string_view not_a_site_page = "only the site's pages may ask";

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

// The channel has checked the argument already; the check here only keeps a
// handler safe when it is called some other way.
std::expected<std::string, std::string> text_argument(const nlohmann::json& arguments,
                                                      const char* name, std::string_view command) {
  if (arguments.is_object()) {
    if (auto value = arguments.find(name); value != arguments.end() && value->is_string()) {
      return value->get<std::string>();
    }
  }
  return std::unexpected("command " + std::string(command) + " needs " + name + " as text");
}

// The update that the update cycle downloaded and keeps in Desktop.

// The version of the update that waits to be installed.
std::optional<std::string> waiting_update(App& app) {
  return app.state<Desktop>().updates.version();
}

// Installs the waiting update. With none waiting there is nothing to do, and
// that is a success.
std::expected<void, std::string> install_waiting_update(App& app) {
  return app.state<Desktop>().updates.install();
}

// Sign-in.

Answer sign_in_start(App& app, Window& /*window*/, const nlohmann::json& /*arguments*/) {
  Desktop& desktop = app.state<Desktop>();
  std::string state = new_state();
  const auto address = sign_in_url(desktop.site, state, desktop.site.scheme());
  desktop.sign_in.start(std::move(state));
  desktop.write_log("sign-in: opening the browser");
  return outcome(shell::open_in_browser(address));
}

Answer sign_in_state(App& app, Window& /*window*/, const nlohmann::json& /*arguments*/) {
  if (auto state = app.state<Desktop>().sign_in.state()) {
    return *state;
  }
  return nullptr;
}

Answer sign_in_take(App& app, Window& /*window*/, const nlohmann::json& /*arguments*/) {
  const auto taken = result_json(app.state<Desktop>().sign_in.take());
  // The page gets the keys in the order "code", "state"; the channel's JSON
  // keeps keys sorted, which is that order.
  return nlohmann::json::parse(
      taken.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Links and windows.

Answer open_external(App& /*app*/, Window& /*window*/, const nlohmann::json& arguments) {
  auto text = text_argument(arguments, "url", "app_open_external");
  if (!text) {
    return std::unexpected(text.error());
  }
  const auto url = platform::url::parse(*text);
  if (!url) {
    return std::unexpected("not a URL: " + *text);
  }
  return outcome(shell::open_in_browser(*url));
}

asio::awaitable<Answer> open_window(App& app, nlohmann::json arguments) {
  auto path = text_argument(arguments, "path", "app_open_window");
  if (!path) {
    co_return std::unexpected(path.error());
  }
  if (!path->starts_with('/') || path->starts_with("//") || !is_app_path(*path)) {
    co_return std::unexpected("not a page of the app: " + *path);
  }
  // The window stays on the main thread: only the outcome comes back. The
  // work is a named object, not a temporary inside the co_await: g++ 12 copies
  // such temporaries byte for byte, which breaks a short std::string inside.
  auto work = [&app, page = std::move(*path)]() -> std::expected<void, std::string> {
    auto window = open(app, page);
    if (!window) {
      return std::unexpected(window.error());
    }
    return {};
  };
  auto opened = co_await app.state<Tasks>().runtime.on_main(std::move(work));
  co_return outcome(opened);
}

Answer window_minimize(App& /*app*/, Window& window, const nlohmann::json& /*arguments*/) {
  return outcome(window.minimize());
}

Answer window_toggle_maximize(App& /*app*/, Window& window, const nlohmann::json& /*arguments*/) {
  // A window that can't say is taken as not maximised.
  const bool maximized = window.is_maximized().value_or(false);
  return outcome(maximized ? window.unmaximize() : window.maximize());
}

Answer window_close(App& /*app*/, Window& window, const nlohmann::json& /*arguments*/) {
  // As the close button does: the close sequence decides what happens next.
  return outcome(window.close());
}

Answer window_is_maximized(App& /*app*/, Window& window, const nlohmann::json& /*arguments*/) {
  auto maximized = window.is_maximized();
  if (!maximized) {
    return std::unexpected(maximized.error());
  }
  return *maximized;
}

// Updates.

Answer update_ready(App& app, Window& /*window*/, const nlohmann::json& /*arguments*/) {
  if (auto version = waiting_update(app)) {
    return *version;
  }
  return nullptr;
}

// The installation runs on the runtime's pool, so that no window waits for
// it; the program exits once it is done.
asio::awaitable<Answer> update_install(App& app, nlohmann::json /*arguments*/) {
  app.state<Desktop>().write_log("app updates: installing");
  auto& runtime = app.state<Tasks>().runtime;
  auto install = [&app](std::stop_token) { return install_waiting_update(app); };
  if (auto installed = co_await runtime.blocking(std::move(install)); !installed) {
    co_return std::unexpected("couldn't install the update: " + installed.error());
  }
  auto exit = [&app] { app.exit(0); };
  (void)co_await runtime.on_main(std::move(exit));
  co_return nullptr;
}

// The companion app. Its lookups are not built yet, so these answer as on
// macOS when nothing is found: status is off there, and the launch finds
// neither the program nor its daemon.

asio::awaitable<Answer> connect_status(App& /*app*/, nlohmann::json /*arguments*/) {
  co_return nlohmann::json("unsupported");
}

asio::awaitable<Answer> connect_open(App& app, nlohmann::json /*arguments*/) {
  app.state<Desktop>().write_log("opening Vantorine Connect");
  co_return std::unexpected(std::string("Vantorine Connect isn't on this computer"));
}

// The command table.

// Runs to completion where the channel delivers the command.
struct AtOnce {
  Answer (*run)(App&, Window&, const nlohmann::json&);
};
// Runs as a task on the async runtime and answers when it ends.
struct Task {
  asio::awaitable<Answer> (*run)(App&, nlohmann::json);
};

struct Command {
  std::string_view name;
  std::variant<AtOnce, Task> handler;
};

constexpr std::array<Command, 13> commands = {{
    {"app_sign_in_start", AtOnce{sign_in_start}},
    {"app_sign_in_state", AtOnce{sign_in_state}},
    {"app_sign_in_take", AtOnce{sign_in_take}},
    {"app_open_window", Task{open_window}},
    {"app_open_external", AtOnce{open_external}},
    {"app_window_minimize", AtOnce{window_minimize}},
    {"app_window_toggle_maximize", AtOnce{window_toggle_maximize}},
    {"app_window_close", AtOnce{window_close}},
    {"app_window_is_maximized", AtOnce{window_is_maximized}},
    {"app_update_ready", AtOnce{update_ready}},
    {"app_update_install", Task{update_install}},
    {"app_connect_status", Task{connect_status}},
    {"app_connect_open", Task{connect_open}},
}};

static_assert(std::ranges::equal(commands, page_commands, {}, &Command::name),
              "the command table follows the page commands, in their order");

void answer(platform::webview::Responder& responder, Answer outcome) {
  if (outcome) {
    responder.resolve(std::move(*outcome));
  } else {
    responder.reject(std::move(outcome.error()));
  }
}

asio::awaitable<void> answer_later(Task task, std::string command, App& app,
                                   nlohmann::json arguments,
                                   platform::webview::Responder responder) {
  Answer result;
  try {
    auto running = task.run(app, std::move(arguments));
    result = co_await std::move(running);
  } catch (const std::exception& error) {
    result = std::unexpected("command " + command + " failed: " + error.what());
  }
  answer(responder, std::move(result));
}

} // namespace

std::string script(const Site& site, std::string_view version, shell::System system) {
  const std::string origin = json_string(site.origin_text());
  const std::string info = "{ version: " + json_string(version) +
                           ", platform: " + json_string(platform_name(system)) +
                           ", scheme: " + json_string(site.scheme()) + " }";
  const std::string lines[] = {
      "(function () {",
      "  if (location.origin !== " + origin + ") return;",
      "  function invoke(command, args) {",
      "    return " + std::string(platform::webview::invoke_function) +
          "(command, args === undefined ? {} : args);",
      "  }",
      "  window.vantorineApp = Object.freeze({",
      "    info: Object.freeze(" + info + "),",
      "    auth: Object.freeze({",
      "      start: function () { return invoke(\"app_sign_in_start\"); },",
      "      state: function () { return invoke(\"app_sign_in_state\"); },",
      "      take: function () { return invoke(\"app_sign_in_take\"); },",
      "    }),",
      "    openWindow: function (path) { return invoke(\"app_open_window\", { path: path }); },",
      "    openExternal: function (url) { return invoke(\"app_open_external\", { url: url }); },",
      "    window: Object.freeze({",
      "      minimize: function () { return invoke(\"app_window_minimize\"); },",
      "      toggleMaximize: function () { return invoke(\"app_window_toggle_maximize\"); },",
      "      close: function () { return invoke(\"app_window_close\"); },",
      "      isMaximized: function () { return invoke(\"app_window_is_maximized\"); },",
      "    }),",
      "    updates: Object.freeze({",
      "      ready: function () { return invoke(\"app_update_ready\"); },",
      "      install: function () { return invoke(\"app_update_install\"); },",
      "    }),",
      "    connect: Object.freeze({",
      "      status: function () { return invoke(\"app_connect_status\"); },",
      "      open: function () { return invoke(\"app_connect_open\"); },",
      "    }),",
      "  });",
      "})();",
  };
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

std::vector<platform::webview::CommandSignature> command_signatures() {
  using platform::webview::ArgumentSignature;
  using platform::webview::ArgumentType;
  using platform::webview::Presence;
  std::vector<platform::webview::CommandSignature> signatures;
  for (const auto name : page_commands) {
    platform::webview::CommandSignature signature{std::string(name), {}};
    if (name == "app_open_window") {
      signature.arguments.push_back(
          ArgumentSignature{"path", ArgumentType::String, Presence::Required});
    } else if (name == "app_open_external") {
      signature.arguments.push_back(
          ArgumentSignature{"url", ArgumentType::String, Presence::Required});
    }
    signatures.push_back(std::move(signature));
  }
  return signatures;
}

platform::webview::Handled on_command(App& app, platform::webview::Invocation& invocation) {
  using platform::webview::Handled;
  const auto* command = std::ranges::find(commands, invocation.command, &Command::name);
  if (command == commands.end()) {
    return Handled::No;
  }
  if (!invocation.window) {
    invocation.responder.reject(std::string(not_a_site_page));
    return Handled::Yes;
  }
  if (auto refused = site_page(app, *invocation.window)) {
    invocation.responder.reject(std::move(*refused));
    return Handled::Yes;
  }
  if (const auto* at_once = std::get_if<AtOnce>(&command->handler)) {
    answer(invocation.responder, at_once->run(app, *invocation.window, invocation.arguments));
    return Handled::Yes;
  }
  auto* tasks = app.try_state<Tasks>();
  if (tasks == nullptr) {
    invocation.responder.reject("command " + invocation.command + " can't run: no task runtime");
    return Handled::Yes;
  }
  tasks->runtime.spawn(invocation.command,
                       answer_later(std::get<Task>(command->handler), invocation.command, app,
                                    std::move(invocation.arguments),
                                    std::move(invocation.responder)));
  return Handled::Yes;
}

std::optional<std::string> site_page(App& app, const Window& window) {
  const auto* desktop = app.try_state<Desktop>();
  // What the web view shows now, not what the frame that asked shows.
  const auto address = window.url();
  if (desktop == nullptr || !address) {
    return std::string(not_a_site_page);
  }
  const auto page = platform::url::parse(*address);
  if (!page || !desktop->site.owns(*page)) {
    return std::string(not_a_site_page);
  }
  return std::nullopt;
}

} // namespace vantorine::bridge
