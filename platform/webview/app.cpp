/*
 * Builds the application and runs the half of it that does not depend on the platform; the
 * platform half comes through the *_impl virtuals. AppBuilder fills one AppConfig, and build moves
 * it into a command channel, a backend App and the started services. Live windows sit in a label
 * map guarded by windows_mutex_, and they are destroyed in two steps: begin_destroy unlists a
 * window and parks it in dying_, then a posted release_window takes down the native window. Once
 * no window is left, release_window asks the run listeners whether the loop may end.
 */
#include "platform/webview/app.h"

#include "platform/url/url.h"
#include "platform/webview/detail/app_config.h"

#include <algorithm>
#include <exception>

namespace platform::webview {

namespace {

// Compares the path's ending with each table entry in order, case-sensitively. "/app.mjs" gives
// text/javascript, while "/LOGO.PNG" and a path with no listed extension give
// application/octet-stream.
std::string guess_mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},      {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},          {".json", "application/json"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},    {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".txt", "text/plain"},      {".wasm", "application/wasm"},
  };
  for (const auto& [extension, type] : types) {
    if (path.ends_with(extension)) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

} // namespace

// The builder.

AppBuilder::AppBuilder() : config_(std::make_unique<detail::AppConfig>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::identifier(std::string identifier) {
  config_->identifier = std::move(identifier);
  return *this;
}

AppBuilder& AppBuilder::website_data(WebsiteData data) {
  config_->website_data = data;
  return *this;
}

AppBuilder& AppBuilder::service(std::unique_ptr<Service> service) {
  config_->services.push_back(std::move(service));
  return *this;
}

AppBuilder& AppBuilder::builtin_page(BuiltinPage page) {
  if (!page.path.starts_with('/')) {
    page.path.insert(0, 1, '/');
  }
  if (page.mime_type.empty()) {
    page.mime_type = guess_mime_type(page.path);
  }
  // The key is copied because page is moved in the same call, and the order in which arguments are
  // evaluated is unspecified. A later page with the same path replaces the earlier one.
  auto path = page.path;
  config_->builtin_pages.insert_or_assign(std::move(path), std::move(page));
  return *this;
}

AppBuilder& AppBuilder::command(CommandSignature command) {
  config_->commands.push_back(std::move(command));
  return *this;
}

// on_command and on_setup keep only the last handler given, while on_window_event keeps every
// handler, in order.
AppBuilder& AppBuilder::on_command(CommandHandler handler) {
  config_->on_command = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_setup(SetupHandler handler) {
  config_->on_setup = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  config_->window_listeners.push_back(std::move(handler));
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> AppBuilder::build() {
  // The builder is left holding a fresh empty configuration, so a second build starts from nothing
  // and shares no state with the first App.
  auto config = std::exchange(config_, std::make_unique<detail::AppConfig>());
  auto channel = CommandChannel::create(std::move(config->commands), std::move(config->on_command));
  if (!channel) {
    return std::unexpected(channel.error());
  }
  config->channel = std::move(*channel);
  auto app = detail::create_app(std::move(config));
  if (!app) {
    return app;
  }
  // Services start only once the backend App exists, because start receives it. If a service
  // fails, the App is destroyed when this returns.
  if (auto started = (*app)->start_services(); !started) {
    return std::unexpected(started.error());
  }
  return app;
}

// The application.

App::App(std::unique_ptr<detail::AppConfig> config)
    : config_(std::move(config)), main_thread_(std::this_thread::get_id()) {}

App::~App() {
  // Windows that outlive the application fail every operation from now on.
  std::vector<std::shared_ptr<Window>> windows = std::move(dying_);
  for (auto& [label, window] : windows_) {
    windows.push_back(window);
  }
  windows_.clear();
  for (auto& window : windows) {
    window->stage_ = Window::Stage::Gone;
    window->release_impl();
  }
}

// Services start in registration order, and the first failure returns at once. Later services are
// then never started, and the builder's window listeners are never added.
std::expected<void, std::string> App::start_services() {
  for (auto& service : config_->services) {
    if (auto started = service->start(*this); !started) {
      return started;
    }
  }
  // The services hear of a window event before the application's listeners
  // do, so a service that records a window's place sees the window before
  // the application hides or moves it.
  std::ranges::copy(config_->window_listeners, std::back_inserter(window_listeners_));
  return {};
}

std::expected<int, std::string> App::run(RunEventHandler on_run_event) {
  if (!on_main_thread()) {
    return std::unexpected("the application runs on the thread that built it");
  }
  if (ran_) {
    return std::unexpected("the application has run already");
  }
  ran_ = true;
  if (on_run_event) {
    run_listeners_.push_back(std::move(on_run_event));
  }
  // Setup is posted, not called, so it runs inside the loop after run_loop_impl has begun. If
  // exiting_ is already set when the posted work runs, setup and Ready are both skipped.
  post_to_self([this] {
    if (exiting_) {
      return;
    }
    if (config_->on_setup) {
      std::expected<void, std::string> setup;
      try {
        setup = config_->on_setup(*this);
      } catch (const std::exception& error) {
        setup = std::unexpected(std::string("setup threw: ") + error.what());
      }
      if (!setup) {
        setup_error_ = setup.error();
        exit(1);
        return;
      }
    }
    RunEvent ready(RunEventKind::Ready);
    emit(ready);
  });
  run_loop_impl();
  // Windows destroyed just before the loop quit may still be waiting for their posted release, so
  // they are released here.
  for (auto& window : std::exchange(dying_, {})) {
    window->release_impl();
  }
  if (setup_error_) {
    return std::unexpected(*setup_error_);
  }
  RunEvent exit_event(RunEventKind::Exit, exit_code_);
  emit(exit_event);
  return exit_code_;
}

void App::exit(int code) {
  // Posted, so any thread may call it. Only the first posted exit to run sets the code; any later
  // one finds exiting_ already set and does nothing.
  post_to_self([this, code] {
    if (exiting_) {
      return;
    }
    exiting_ = true;
    exit_code_ = code;
    // Loops over the snapshot that windows() returns, so windows_ may change during the destroys
    // and the lock is not held while they run.
    for (auto& window : windows()) {
      (void)window->destroy();
    }
    quit_loop_impl();
  });
}

void App::end_loop(int code) {
  exiting_ = true;
  exit_code_ = code;
  quit_loop_impl();
}

std::expected<std::shared_ptr<Window>, std::string> App::create_window(WindowSettings settings) {
  if (!on_main_thread()) {
    return std::unexpected("windows are created on the main thread only");
  }
  // The checks run in this order, so an empty label is reported ahead of exiting or a duplicate.
  // Opening "main" twice fails the second time.
  if (settings.label.empty()) {
    return std::unexpected("a window needs a label");
  }
  if (exiting_) {
    return std::unexpected("can't open window " + settings.label + ": the application is exiting");
  }
  if (window(settings.label)) {
    return std::unexpected("a window labelled " + settings.label + " exists already");
  }
  if (auto parsed = url::parse(settings.url); !parsed) {
    return std::unexpected("window " + settings.label + " can't show \"" + settings.url +
                           "\": " + parsed.error());
  }
  auto window = create_window_impl(settings);
  if (!window) {
    return window;
  }
  {
    // The lock covers only the insertion. Created listeners may call window() or windows(), which
    // take this same non-recursive mutex.
    std::lock_guard lock(windows_mutex_);
    windows_.emplace(settings.label, *window);
  }
  // Listeners may place the window before anyone sees it.
  WindowEvent created(WindowEventKind::Created);
  emit(**window, created);
  if (!(*window)->is_gone()) {
    (*window)->show_impl();
  }
  return window;
}

std::expected<std::vector<Monitor>, std::string> App::monitors() const {
  if (!on_main_thread()) {
    return std::unexpected("displays are asked about on the main thread only");
  }
  return monitors_impl();
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::shared_ptr<Window>> list;
  for (const auto& [label, window] : windows_) {
    list.push_back(window);
  }
  return list;
}

void App::post(std::function<void()> work) const {
  post_impl(std::move(work));
}

void App::post(const std::weak_ptr<Window>& window, std::function<void(Window&)> work) const {
  post_impl([window, work = std::move(work)] {
    if (auto alive = window.lock(); alive && !alive->is_gone()) {
      work(*alive);
    }
  });
}

void App::post_to_self(std::function<void()> work) const {
  // Captures only a weak reference to alive_, whose owner dies with the App. Work queued against
  // this App therefore never runs after the App is destroyed.
  post_impl([alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
    if (!alive.expired()) {
      work();
    }
  });
}

MainPoster App::main_poster() const {
  return main_poster_impl();
}

std::expected<void, std::string> App::add_capability(Capability capability) {
  return config_->channel->add_capability(capability);
}

void App::add_window_event_listener(WindowEventHandler listener) {
  window_listeners_.push_back(std::move(listener));
}

void App::add_run_event_listener(RunEventHandler listener) {
  run_listeners_.push_back(std::move(listener));
}

void App::emit(Window& window, WindowEvent& event) {
  // A copy, since a listener may add listeners.
  auto listeners = window_listeners_;
  for (auto& listener : listeners) {
    listener(window, event);
  }
}

void App::emit(RunEvent& event) {
  auto listeners = run_listeners_;
  for (auto& listener : listeners) {
    listener(*this, event);
  }
}

void App::begin_destroy(Window& window) {
  // The stage is Destroying while the Destroyed listeners run and Gone afterwards, so work later
  // posted for this window is dropped.
  window.stage_ = Window::Stage::Destroying;
  WindowEvent event(WindowEventKind::Destroyed);
  emit(window, event);
  window.stage_ = Window::Stage::Gone;
  // Taken before the erase so the map's reference is not the last one. dying_ then keeps the
  // window alive until its native side is released.
  auto shared = window.shared_from_this();
  {
    std::lock_guard lock(windows_mutex_);
    windows_.erase(window.label());
  }
  window.hide_impl();
  dying_.push_back(shared);
  // The native window goes later: this may run inside one of its own signals.
  post_to_self([this, weak = std::weak_ptr<Window>(shared)] {
    if (auto dying = weak.lock()) {
      release_window(dying);
    }
  });
}

// A window no longer in dying_ was already released by the end of run or by the destructor, so it
// is not released twice.
void App::release_window(const std::shared_ptr<Window>& window) {
  auto found = std::find(dying_.begin(), dying_.end(), window);
  if (found == dying_.end()) {
    return;
  }
  dying_.erase(found);
  window->release_impl();
  if (exiting_ || !windows().empty()) {
    return;
  }
  RunEvent event(RunEventKind::ExitRequested);
  emit(event);
  // Checked again after the listeners, since they may prevent exit, call exit or open a new
  // window. When the last window closes and no listener acts, the loop ends with code 0.
  if (!event.exit_prevented() && !exiting_ && windows().empty()) {
    end_loop(0);
  }
}

} // namespace platform::webview
