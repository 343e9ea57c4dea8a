#include "platform/window_state/keeper.h"

#include "platform/window_state/display_check.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace platform::window_state {

namespace webview = platform::webview;

namespace {

// The window takes sizes as int; the file holds up to 2^32 - 1.
int to_window_length(std::uint32_t length) {
  return static_cast<int>(
      std::min<std::uint32_t>(length, static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
}

} // namespace

std::optional<std::filesystem::path> state_file(std::string_view identifier,
                                                const UserDirectories& directories, System system) {
  const std::filesystem::path home = directories.home;
  std::filesystem::path base;
  if (system == System::MacOS) {
    if (home.empty()) {
      return std::nullopt;
    }
    base = home / "Library" / "Application Support" / identifier;
  } else {
    // The XDG base directory rules ignore a relative XDG_CONFIG_HOME.
    const std::filesystem::path config = directories.xdg_config_home;
    if (config.is_absolute()) {
      base = config / identifier;
    } else if (!home.empty()) {
      base = home / ".config" / identifier;
    } else {
      return std::nullopt;
    }
  }
  return base / state_file_name;
}

WindowStates Keeper::states() const {
  std::lock_guard lock(mutex_);
  return states_;
}

std::expected<void, std::string> Keeper::start_impl(webview::App& app) {
  if (file_) {
    auto read = read_states(*file_);
    std::lock_guard lock(mutex_);
    states_ = std::move(read);
  }
  app.add_window_event_listener([this, &app](webview::Window& window, webview::WindowEvent& event) {
    on_window_event(app, window, event);
  });
  app.add_run_event_listener([this](webview::App& running, webview::RunEvent& event) {
    if (event.kind() == webview::RunEventKind::Exit) {
      save(running);
    }
  });
  return {};
}

void Keeper::on_window_event(webview::App& app, webview::Window& window,
                             webview::WindowEvent& event) {
  switch (event.kind()) {
  case webview::WindowEventKind::Created:
    created(app, window);
    break;
  case webview::WindowEventKind::Moved:
    moved(window, event.position());
    break;
  case webview::WindowEventKind::Resized:
    resized(window, event.size());
    break;
  case webview::WindowEventKind::CloseRequested:
  case webview::WindowEventKind::Destroyed:
    // A window that goes without a close request (the whole application
    // ending) is taken as it is too; a hidden one is not in place any more.
    take_state(window);
    break;
  }
}

void Keeper::created(webview::App& app, webview::Window& window) {
  std::optional<WindowState> saved;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = states_.find(window.label());
        found != states_.end() && found->second != default_state) {
      saved = found->second;
    }
  }
  if (saved) {
    apply(app, window, *saved);
  } else {
    record(window);
  }
}

void Keeper::apply(webview::App& app, webview::Window& window, const WindowState& saved) {
  // A maximized window is put where it was before it was maximized, so that
  // it goes back there when the user restores it.
  const webview::PhysicalPosition place =
      saved.maximized ? webview::PhysicalPosition{saved.prev_x, saved.prev_y}
                      : webview::PhysicalPosition{saved.x, saved.y};
  std::vector<Rectangle> displays;
  for (const auto& monitor : app.monitors().value_or(std::vector<webview::Monitor>{})) {
    displays.push_back(
        {monitor.position.x, monitor.position.y, monitor.size.width, monitor.size.height});
  }
  const bool on_screen = on_some_display({place.x, place.y, saved.width, saved.height}, displays);

  applying_ = true;
  if (on_screen) {
    (void)window.move(place);
  }
  (void)window.resize({to_window_length(saved.width), to_window_length(saved.height)});
  if (saved.maximized) {
    (void)window.maximize();
  }
  applying_ = false;

  if (on_screen) {
    // The window stands there now: its next move (to the maximized place)
    // must remember this one as the place before.
    std::lock_guard lock(mutex_);
    auto& state = states_[window.label()];
    state.x = place.x;
    state.y = place.y;
  }
}

void Keeper::record(webview::Window& window) {
  const auto size = window.inner_size();
  const auto position = window.outer_position();
  const auto maximized = window.is_maximized();
  std::lock_guard lock(mutex_);
  auto& state = states_.try_emplace(window.label(), default_state).first->second;
  if (size && size->width > 0 && size->height > 0) {
    state.width = static_cast<std::uint32_t>(size->width);
    state.height = static_cast<std::uint32_t>(size->height);
  }
  if (position) {
    state.x = position->x;
    state.y = position->y;
  }
  if (maximized) {
    state.maximized = *maximized;
  }
}

void Keeper::moved(webview::Window& window, webview::PhysicalPosition position) {
  if (applying_ || window.is_minimized().value_or(true)) {
    return;
  }
  std::lock_guard lock(mutex_);
  const auto found = states_.find(window.label());
  if (found == states_.end()) {
    return;
  }
  auto& state = found->second;
  state.prev_x = state.x;
  state.prev_y = state.y;
  state.x = position.x;
  state.y = position.y;
}

void Keeper::resized(webview::Window& window, webview::PhysicalSize size) {
  // Only the size the window has in place: when the user restores a window
  // that was maximized, it takes this size again.
  if (applying_ || size.width <= 0 || size.height <= 0 || window.is_maximized().value_or(true) ||
      window.is_minimized().value_or(true)) {
    return;
  }
  std::lock_guard lock(mutex_);
  const auto found = states_.find(window.label());
  if (found == states_.end()) {
    return;
  }
  found->second.width = static_cast<std::uint32_t>(size.width);
  found->second.height = static_cast<std::uint32_t>(size.height);
}

void Keeper::take_state(webview::Window& window) {
  if (!window.is_visible().value_or(false)) {
    return;
  }
  const auto maximized = window.is_maximized();
  if (!maximized) {
    return;
  }
  const bool in_place = !*maximized && window.is_minimized() == false;
  const auto size = window.inner_size();
  const auto position = window.outer_position();
  std::lock_guard lock(mutex_);
  auto& state = states_.try_emplace(window.label(), default_state).first->second;
  state.maximized = *maximized;
  if (!in_place) {
    return;
  }
  if (size && size->width > 0 && size->height > 0) {
    state.width = static_cast<std::uint32_t>(size->width);
    state.height = static_cast<std::uint32_t>(size->height);
  }
  if (position) {
    state.x = position->x;
    state.y = position->y;
  }
}

void Keeper::save(webview::App& app) {
  for (const auto& window : app.windows()) {
    take_state(*window);
  }
  if (!file_) {
    return;
  }
  std::lock_guard lock(mutex_);
  // A failed write keeps the previous file; nothing is reported.
  (void)write_states(*file_, states_);
}

} // namespace platform::window_state
