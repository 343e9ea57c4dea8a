// A native window with one web view, addressed by its label.
#pragma once

#include "platform/webview/command_channel.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::webview {

class App;
class Window;

struct LogicalSize {
  int width = 0;
  int height = 0;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};
// Physical pixels are logical pixels times the window's scale factor.
struct PhysicalSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalPosition {
  int x = 0;
  int y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// A display connected to the desktop, in physical pixels.
struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

struct Color {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
};

enum class Placement { Default, Centered };
// GTK 3 has one theme for the whole program: the last window that asks for
// a theme sets it for all.
enum class Theme { System, Light, Dark };

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class TitleText { Shown, Hidden };
// How macOS draws the title bar. Linux keeps the desktop's own title bar and
// ignores these settings.
struct MacTitleBar {
  TitleBarStyle style = TitleBarStyle::Visible;
  TitleText title_text = TitleText::Shown;
  std::optional<LogicalPosition> buttons_inset; // close, minimize and zoom
};

enum class Gesture { User, None };
enum class Navigation { Allow, Deny };

// A navigation of the window's top frame that the shell asks about. Frames
// inside the page load whatever they navigate to and are never asked about.
struct NavigationRequest {
  std::string url;
  Gesture gesture = Gesture::None; // whether the user's action started it
};

// A page asked for a new window (a link or form with a new target, or a
// script). The shell never opens one itself.
struct NewWindowRequest {
  std::string url;
};

// Started: a new document has been committed to the main frame, so `url` is
// its address. Finished: it has loaded, or its load has failed.
enum class PageLoadEvent { Started, Finished };
struct PageLoad {
  PageLoadEvent event = PageLoadEvent::Started;
  std::string url;
};

// Dropped files always reach the page's drag-and-drop events: the shell takes
// none for itself.
struct WindowSettings {
  std::string label;
  std::string url; // an absolute address; see builtin_page_url for built-in pages
  std::string title;
  LogicalSize size{800, 600}; // inner size
  std::optional<LogicalSize> min_size;
  Placement placement = Placement::Default;
  Theme theme = Theme::System;
  std::optional<Color> background; // of the window and of the web view
  MacTitleBar mac_title_bar;
  // Run in this order at the start of every document of the main frame,
  // before the document's own scripts, in the page's world. Not in frames.
  std::vector<std::string> initialization_scripts;

  // The addresses that the top frame loads without asking: origins
  // ("https://host:port") and exact non-hierarchical addresses
  // ("about:blank"); the shell's built-in pages always load. A top-frame
  // navigation to anything else is stopped before its request is sent and
  // handed to on_navigation, which can only refuse it then. With none given,
  // every navigation of every frame is asked about, since WebKitGTK's
  // decisions name no frame.
  std::vector<std::string> top_frame_addresses;

  // Called on the main thread. Without a callback every navigation is allowed.
  std::function<Navigation(Window&, const NavigationRequest&)> on_navigation;
  std::function<void(Window&, const NewWindowRequest&)> on_new_window;
  std::function<void(Window&, const PageLoad&)> on_page_load;
};

enum class WindowEventKind {
  // The window exists and is not shown yet: listeners may still place it.
  Created,
  // The window's outer top-left corner has moved to position().
  Moved,
  // The window's inner size has changed to size().
  Resized,
  // The user or close() asked to close the window; prevent_close() keeps it.
  CloseRequested,
  // The window is about to go; it can still be asked about its size and place.
  Destroyed,
};

class WindowEvent {
public:
  explicit WindowEvent(WindowEventKind kind, PhysicalPosition position = {}, PhysicalSize size = {})
      : kind_(kind), position_(position), size_(size) {}
  [[nodiscard]] WindowEventKind kind() const { return kind_; }
  // Where a moved window is now.
  [[nodiscard]] PhysicalPosition position() const { return position_; }
  // The new size of a resized window.
  [[nodiscard]] PhysicalSize size() const { return size_; }
  void prevent_close() { close_prevented_ = true; }
  [[nodiscard]] bool close_prevented() const { return close_prevented_; }

private:
  WindowEventKind kind_;
  PhysicalPosition position_;
  PhysicalSize size_;
  bool close_prevented_ = false;
};

// The outcome of a script: its value as JSON (null when it has none that JSON
// can hold), or why the page did not run it.
using ScriptResult = std::expected<nlohmann::json, std::string>;

// Every operation runs on the main thread only (elsewhere it fails); other
// threads post work with App::post. Once a window is destroyed its
// operations fail with "window {label} is gone".
class Window : public std::enable_shared_from_this<Window> {
public:
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] bool is_gone() const { return stage_.load() == Stage::Gone; }

  // The address of the page that the web view shows now.
  [[nodiscard]] std::expected<std::string, std::string> url() const;

  [[nodiscard]] std::expected<void, std::string> hide();
  [[nodiscard]] std::expected<void, std::string> show();
  [[nodiscard]] std::expected<void, std::string> focus();
  [[nodiscard]] std::expected<void, std::string> minimize();
  [[nodiscard]] std::expected<void, std::string> unminimize();
  [[nodiscard]] std::expected<void, std::string> maximize();
  [[nodiscard]] std::expected<void, std::string> unmaximize();
  // Maximize and minimize need a window manager. Right after maximize() or
  // unmaximize() this answers the state asked for, until the window manager
  // has answered.
  [[nodiscard]] std::expected<bool, std::string> is_maximized() const;
  [[nodiscard]] std::expected<bool, std::string> is_minimized() const;
  [[nodiscard]] std::expected<bool, std::string> is_visible() const;
  // Maximizes, or restores a maximized window; a window that can't say is
  // taken as not maximized.
  [[nodiscard]] std::expected<void, std::string> toggle_maximize();
  // Starts moving the window with the mouse button that is held down.
  [[nodiscard]] std::expected<void, std::string> start_drag();

  // Raises a close request, as the window's close button does; the window
  // goes unless a window-event listener prevents it. Returns once the
  // request is on its way.
  [[nodiscard]] std::expected<void, std::string> close();
  // Removes the window without a close request. Destroying a window that is
  // gone does nothing.
  [[nodiscard]] std::expected<void, std::string> destroy();

  // Runs `script` in the main frame's page world; `on_result` is called
  // once, on the main thread, with the outcome, or at once with the reason
  // when the window can't take the script (gone, or not the main thread).
  void evaluate_script(const std::string& script, std::function<void(ScriptResult)> on_result = {});

  [[nodiscard]] std::expected<PhysicalSize, std::string> inner_size() const;
  [[nodiscard]] std::expected<PhysicalPosition, std::string> outer_position() const;
  [[nodiscard]] std::expected<void, std::string> move(PhysicalPosition position);
  [[nodiscard]] std::expected<void, std::string> resize(PhysicalSize size);
  [[nodiscard]] std::expected<double, std::string> scale_factor() const;

protected:
  Window(App& app, const WindowSettings& settings);

  // For the backend: what the web view reports.
  [[nodiscard]] Navigation navigation_requested(const NavigationRequest& request);
  void new_window_requested(const NewWindowRequest& request);
  void page_loaded(const PageLoad& load);
  void close_button_pressed();
  void moved(PhysicalPosition position);
  void resized(PhysicalSize size);
  // A message of the command channel from the top frame's relay.
  void command_received(std::string_view message, Reply reply);

  [[nodiscard]] App& app() const { return app_; }

  virtual std::expected<std::string, std::string> url_impl() const = 0;
  virtual void hide_impl() = 0;
  virtual void show_impl() = 0;
  virtual void focus_impl() = 0;
  virtual void minimize_impl() = 0;
  virtual void unminimize_impl() = 0;
  virtual void maximize_impl() = 0;
  virtual void unmaximize_impl() = 0;
  virtual bool is_maximized_impl() const = 0;
  virtual bool is_minimized_impl() const = 0;
  virtual bool is_visible_impl() const = 0;
  virtual void evaluate_script_impl(const std::string& script,
                                    std::function<void(ScriptResult)> on_result) = 0;
  virtual PhysicalSize inner_size_impl() const = 0;
  virtual PhysicalPosition outer_position_impl() const = 0;
  virtual void move_impl(PhysicalPosition position) = 0;
  virtual void resize_impl(PhysicalSize size) = 0;
  virtual double scale_factor_impl() const = 0;
  // Starts moving the window with the mouse button that is held down.
  virtual std::expected<void, std::string> start_drag_impl() = 0;
  // Takes the native window down; called once, never from inside the web
  // view's own signals.
  virtual void release_impl() = 0;

private:
  friend class App;
  enum class Stage { Open, Destroying, Gone };

  [[nodiscard]] std::expected<void, std::string> usable() const;
  void raise_close_request();

  App& app_;
  std::string label_;
  std::thread::id main_thread_;
  std::atomic<Stage> stage_ = Stage::Open;
  std::function<Navigation(Window&, const NavigationRequest&)> on_navigation_;
  std::function<void(Window&, const NewWindowRequest&)> on_new_window_;
  std::function<void(Window&, const PageLoad&)> on_page_load_;
};

} // namespace platform::webview
