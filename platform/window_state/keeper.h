// The window-state keeper: windows come back at the size and place, and in
// the maximized state, that they had when they were last closed. A platform
// service of the webview shell; it knows windows by their labels only.
#pragma once

#include "platform/user/directories.h"
#include "platform/webview/app.h"
#include "platform/window_state/state_file.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::window_state {

// Where the file lives depends on the operating system and the user's directories.
using System = user::System;
using user::this_system;
using UserDirectories = user::Directories;
inline UserDirectories user_directories() {
  return user::directories();
}

// The file of the application `identifier`, in its configuration directory:
// on macOS "~/Library/Application Support/{identifier}", on Linux
// "{XDG config directory}/{identifier}". Nothing when the home directory is
// unknown (and, on Linux, no absolute XDG_CONFIG_HOME is set).
[[nodiscard]] std::optional<std::filesystem::path> state_file(std::string_view identifier,
                                                              const UserDirectories& directories,
                                                              System system = this_system);

// Reads the file when it starts; applies a window's saved state when the
// window is created, before it is shown, or records the new window as it
// is; follows moves; takes each window's state at its close request; writes
// the file when the loop ends. It never logs and never reports a failure:
// a bad file means no saved states, a failed write keeps the old file.
class Keeper final : public webview::Service {
public:
  // Without a file nothing is kept from one run to the next.
  explicit Keeper(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

  // The states as they stand now.
  [[nodiscard]] WindowStates states() const;

protected:
  std::expected<void, std::string> start_impl(webview::App& app) override;

private:
  void on_window_event(webview::App& app, webview::Window& window, webview::WindowEvent& event);
  void created(webview::App& app, webview::Window& window);
  void apply(webview::App& app, webview::Window& window, const WindowState& saved);
  void record(webview::Window& window);
  void moved(webview::Window& window, webview::PhysicalPosition position);
  void resized(webview::Window& window, webview::PhysicalSize size);
  void take_state(webview::Window& window);
  void save(webview::App& app);

  std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  WindowStates states_;
  // Set while a saved state is applied: the window's moves are not its user's.
  bool applying_ = false;
};

} // namespace platform::window_state
