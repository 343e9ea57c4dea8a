/*
 * Front end of a window whose native work is done by a backend through the *_impl virtuals. Each
 * public operation first checks usable(): the window is not gone and the caller is on the thread
 * that built it. It then forwards the call, or returns the reason as the error, with when_ready
 * covering both void and value-returning operations. Reports from the backend reach the settings'
 * callbacks or the App's window-event listeners only while the stage is Open. close() posts a
 * close request through the App, and that request emits CloseRequested and destroys the window
 * unless a listener prevents it. destroy() hands the window to App::begin_destroy.
 */
#include "platform/webview/window.h"

#include "platform/webview/app.h"
#include "platform/webview/detail/app_config.h"

namespace platform::webview {

namespace {

// Runs `operation` when the window is ready for it, else passes the reason on.
template <class F>
auto when_ready(const std::expected<void, std::string>& ready, F operation)
    -> std::expected<std::invoke_result_t<F>, std::string> {
  if (!ready) {
    return std::unexpected(ready.error());
  }
  // if constexpr lets one helper serve hide(), which yields an empty expected, and is_maximized(),
  // which wraps the backend's bool.
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    operation();
    return {};
  } else {
    return operation();
  }
}

} // namespace

// Whichever thread runs the constructor becomes the only thread that usable() accepts for later
// operations.
Window::Window(App& app, const WindowSettings& settings)
    : app_(app), label_(settings.label), main_thread_(std::this_thread::get_id()),
      on_navigation_(settings.on_navigation), on_new_window_(settings.on_new_window),
      on_page_load_(settings.on_page_load) {}

Window::~Window() = default;

std::expected<void, std::string> Window::usable() const {
  // The stage comes first: a gone window may have outlived its application.
  if (stage_.load() == Stage::Gone) {
    return std::unexpected("window " + label_ + " is gone");
  }
  if (std::this_thread::get_id() != main_thread_) {
    return std::unexpected("window " + label_ + " can only be used on the main thread");
  }
  return {};
}

std::expected<std::string, std::string> Window::url() const {
  if (auto ready = usable(); !ready) {
    return std::unexpected(ready.error());
  }
  return url_impl();
}

std::expected<void, std::string> Window::hide() {
  return when_ready(usable(), [&] { hide_impl(); });
}

std::expected<void, std::string> Window::show() {
  return when_ready(usable(), [&] { show_impl(); });
}

std::expected<void, std::string> Window::focus() {
  return when_ready(usable(), [&] { focus_impl(); });
}

std::expected<void, std::string> Window::minimize() {
  return when_ready(usable(), [&] { minimize_impl(); });
}

std::expected<void, std::string> Window::unminimize() {
  return when_ready(usable(), [&] { unminimize_impl(); });
}

std::expected<void, std::string> Window::maximize() {
  return when_ready(usable(), [&] { maximize_impl(); });
}

std::expected<void, std::string> Window::unmaximize() {
  return when_ready(usable(), [&] { unmaximize_impl(); });
}

std::expected<bool, std::string> Window::is_maximized() const {
  return when_ready(usable(), [&] { return is_maximized_impl(); });
}

std::expected<bool, std::string> Window::is_minimized() const {
  return when_ready(usable(), [&] { return is_minimized_impl(); });
}

std::expected<bool, std::string> Window::is_visible() const {
  return when_ready(usable(), [&] { return is_visible_impl(); });
}

std::expected<void, std::string> Window::close() {
  // Later, not now: the caller may be a callback of this very web view.
  return when_ready(usable(), [&] {
    // raise_close_request checks the stage again when it runs, so a window destroyed in the
    // meantime raises no event.
    app_.post(weak_from_this(), [](Window& window) { window.raise_close_request(); });
  });
}

std::expected<void, std::string> Window::destroy() {
  // Once destruction has begun, this returns success without the thread check. A second destroy,
  // such as the one after a close request, therefore does nothing, and a listener may call it
  // freely.
  if (stage_.load() != Stage::Open) {
    return {};
  }
  return when_ready(usable(), [&] { app_.begin_destroy(*this); });
}

void Window::evaluate_script(const std::string& script,
                             std::function<void(ScriptResult)> on_result) {
  // Replaced by a no-op so that the error path below and the backend can both call it
  // unconditionally.
  if (!on_result) {
    on_result = [](ScriptResult) {};
  }
  if (auto ready = usable(); !ready) {
    on_result(std::unexpected(ready.error()));
    return;
  }
  evaluate_script_impl(script, std::move(on_result));
}

std::expected<PhysicalSize, std::string> Window::inner_size() const {
  return when_ready(usable(), [&] { return inner_size_impl(); });
}

std::expected<PhysicalPosition, std::string> Window::outer_position() const {
  return when_ready(usable(), [&] { return outer_position_impl(); });
}

std::expected<void, std::string> Window::move(PhysicalPosition position) {
  return when_ready(usable(), [&] { move_impl(position); });
}

std::expected<void, std::string> Window::resize(PhysicalSize size) {
  // The size is checked before usable(), so 0x600 is refused with "can't take the size 0x600" even
  // on a gone window or the wrong thread.
  if (size.width <= 0 || size.height <= 0) {
    return std::unexpected("window " + label_ + " can't take the size " +
                           std::to_string(size.width) + "x" + std::to_string(size.height));
  }
  return when_ready(usable(), [&] { resize_impl(size); });
}

std::expected<double, std::string> Window::scale_factor() const {
  return when_ready(usable(), [&] { return scale_factor_impl(); });
}

std::expected<void, std::string> Window::toggle_maximize() {
  // When is_maximized fails (gone, wrong thread), this falls to maximize(), which then returns
  // that same error.
  return is_maximized().value_or(false) ? unmaximize() : maximize();
}

std::expected<void, std::string> Window::start_drag() {
  if (auto ready = usable(); !ready) {
    return ready;
  }
  return start_drag_impl();
}

void Window::raise_close_request() {
  if (stage_.load() != Stage::Open) {
    return;
  }
  // Listeners get the event by reference and may call prevent_close on it. The destroy result is
  // dropped, since it only fails when the window is unusable.
  WindowEvent event(WindowEventKind::CloseRequested);
  app_.emit(*this, event);
  if (!event.close_prevented()) {
    (void)destroy();
  }
}

Navigation Window::navigation_requested(const NavigationRequest& request) {
  // While destroying or gone, every top-frame navigation is refused, even when no callback was
  // given.
  if (stage_.load() != Stage::Open) {
    return Navigation::Deny;
  }
  return on_navigation_ ? on_navigation_(*this, request) : Navigation::Allow;
}

void Window::new_window_requested(const NewWindowRequest& request) {
  if (stage_.load() == Stage::Open && on_new_window_) {
    on_new_window_(*this, request);
  }
}

void Window::page_loaded(const PageLoad& load) {
  if (stage_.load() == Stage::Open && on_page_load_) {
    on_page_load_(*this, load);
  }
}

void Window::close_button_pressed() {
  raise_close_request();
}

void Window::moved(PhysicalPosition position) {
  if (stage_.load() != Stage::Open) {
    return;
  }
  WindowEvent event(WindowEventKind::Moved, position);
  app_.emit(*this, event);
}

void Window::resized(PhysicalSize size) {
  if (stage_.load() != Stage::Open) {
    return;
  }
  WindowEvent event(WindowEventKind::Resized, {}, size);
  app_.emit(*this, event);
}

void Window::command_received(std::string_view message, Reply reply) {
  if (stage_.load() != Stage::Open) {
    return; // the page goes with its window: nobody waits for the answer
  }
  app_.config().channel->receive(*this, message, std::move(reply));
}

} // namespace platform::webview
