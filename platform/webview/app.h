// The webview application shell: the application, its run loop, its windows,
// its state and its command channel.
#pragma once

#include "platform/webview/builtin_pages.h"
#include "platform/webview/command_channel.h"
#include "platform/webview/window.h"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::webview {

namespace detail {
struct AppConfig;
} // namespace detail

enum class RunEventKind {
  Ready,         // setup has run; the loop runs
  ExitRequested, // the last window is gone; prevent_exit() keeps the loop running
  Exit,          // the loop has ended; run() returns exit_code() next
};

class RunEvent {
public:
  explicit RunEvent(RunEventKind kind, int exit_code = 0) : kind_(kind), exit_code_(exit_code) {}
  [[nodiscard]] RunEventKind kind() const { return kind_; }
  [[nodiscard]] int exit_code() const { return exit_code_; }
  void prevent_exit() { exit_prevented_ = true; }
  [[nodiscard]] bool exit_prevented() const { return exit_prevented_; }

private:
  RunEventKind kind_;
  int exit_code_;
  bool exit_prevented_ = false;
};

using SetupHandler = std::function<std::expected<void, std::string>(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
// Runs work on the main thread, later; callable from any thread.
using MainPoster = std::function<void(std::function<void()>)>;

// A platform service beside the shell, started while the application is
// built, in the order of registration. It may add event listeners and state.
class Service {
public:
  virtual ~Service() = default;
  [[nodiscard]] std::expected<void, std::string> start(App& app) { return start_impl(app); }

protected:
  virtual std::expected<void, std::string> start_impl(App& app) = 0;
};

enum class WebsiteData { Persistent, Ephemeral };

class AppBuilder {
public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  // Names the program to the desktop; persistent website data is kept under it.
  AppBuilder& identifier(std::string identifier);
  AppBuilder& website_data(WebsiteData data);
  AppBuilder& service(std::unique_ptr<Service> service);
  AppBuilder& builtin_page(BuiltinPage page);
  // Each command comes with its two permissions, "allow-…" and "deny-…".
  AppBuilder& command(CommandSignature command);
  AppBuilder& on_command(CommandHandler handler);
  AppBuilder& on_setup(SetupHandler handler);
  AppBuilder& on_window_event(WindowEventHandler handler);

  // Opens the display and starts the services. Fails when there is no
  // display, when the commands are inconsistent, or when a service fails to
  // start. Call it on the thread that will run the loop.
  [[nodiscard]] std::expected<std::unique_ptr<App>, std::string> build();

private:
  std::unique_ptr<detail::AppConfig> config_;
};

class App {
public:
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the loop on the calling thread (the one that built the app): calls
  // setup once, then Ready, and returns the exit code once the loop ends,
  // after the Exit event. A failing setup ends the loop and is returned.
  [[nodiscard]] std::expected<int, std::string> run(RunEventHandler on_run_event = {});
  // Destroys every window and ends the loop; callable from any thread.
  void exit(int code);

  // Main thread only. Fails for an empty or taken label or an address that
  // is not absolute.
  [[nodiscard]] std::expected<std::shared_ptr<Window>, std::string>
  create_window(WindowSettings settings);
  // Main thread only: the displays connected now.
  [[nodiscard]] std::expected<std::vector<Monitor>, std::string> monitors() const;
  // Any thread. Destroyed windows are not listed.
  [[nodiscard]] std::shared_ptr<Window> window(std::string_view label) const;
  [[nodiscard]] std::vector<std::shared_ptr<Window>> windows() const;

  // Any thread: runs `work` later on the main thread.
  void post(std::function<void()> work) const;
  // Any thread: runs `work` later on the main thread if the window is still there.
  void post(const std::weak_ptr<Window>& window, std::function<void(Window&)> work) const;
  // A poster that stays usable for the life of the process.
  [[nodiscard]] MainPoster main_poster() const;
  [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Fails for a taken identifier, an unknown permission or a malformed pattern.
  [[nodiscard]] std::expected<void, std::string> add_capability(Capability capability);

  // Main thread only; listeners run in the order they were added.
  void add_window_event_listener(WindowEventHandler listener);
  void add_run_event_listener(RunEventHandler listener);

  // The web engine, for a start-up log line: "webkitgtk" and "2.50.6".
  [[nodiscard]] std::string_view shell_name() const { return shell_name_impl(); }
  [[nodiscard]] std::string shell_version() const { return shell_version_impl(); }

protected:
  explicit App(std::unique_ptr<detail::AppConfig> config);
  [[nodiscard]] const detail::AppConfig& config() const { return *config_; }

  virtual std::expected<std::shared_ptr<Window>, std::string>
  create_window_impl(const WindowSettings& settings) = 0;
  virtual void post_impl(std::function<void()> work) const = 0;
  virtual MainPoster main_poster_impl() const = 0;
  virtual void run_loop_impl() = 0;
  virtual void quit_loop_impl() = 0;
  virtual std::string_view shell_name_impl() const = 0;
  virtual std::string shell_version_impl() const = 0;
  // A backend that can't tell reports no displays.
  virtual std::vector<Monitor> monitors_impl() const { return {}; }

private:
  friend class AppBuilder;
  friend class Window;

  [[nodiscard]] std::expected<void, std::string> start_services();
  void emit(Window& window, WindowEvent& event);
  void emit(RunEvent& event);
  void begin_destroy(Window& window);
  void release_window(const std::shared_ptr<Window>& window);
  // Posts work that runs only while this application exists.
  void post_to_self(std::function<void()> work) const;
  void end_loop(int code);

  std::unique_ptr<detail::AppConfig> config_;
  std::thread::id main_thread_;

  mutable std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  // Destroyed windows whose native window is not taken down yet (main thread only).
  std::vector<std::shared_ptr<Window>> dying_;

  std::vector<WindowEventHandler> window_listeners_;
  std::vector<RunEventHandler> run_listeners_;
  bool ran_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  std::optional<std::string> setup_error_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace platform::webview
