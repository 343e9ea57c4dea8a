// A window with one web view on GTK 3 and WebKitGTK 4.1. Depends on GTK and WebKitGTK.
#pragma once

#include "platform/webview/gtk/glib_ptr.h"
#include "platform/webview/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::webview::gtk {

class WindowGtk final : public Window {
public:
  [[nodiscard]] static std::expected<std::shared_ptr<Window>, std::string>
  create(App& app, WebKitWebContext* context, const WindowSettings& settings);
  ~WindowGtk() override;

protected:
  std::expected<std::string, std::string> url_impl() const override;
  void hide_impl() override;
  void show_impl() override;
  void focus_impl() override;
  void minimize_impl() override;
  void unminimize_impl() override;
  void maximize_impl() override;
  void unmaximize_impl() override;
  bool is_maximized_impl() const override;
  bool is_minimized_impl() const override;
  bool is_visible_impl() const override;
  void evaluate_script_impl(const std::string& script,
                            std::function<void(ScriptResult)> on_result) override;
  PhysicalSize inner_size_impl() const override;
  PhysicalPosition outer_position_impl() const override;
  void move_impl(PhysicalPosition position) override;
  void resize_impl(PhysicalSize size) override;
  double scale_factor_impl() const override;
  std::expected<void, std::string> start_drag_impl() override;
  void release_impl() override;

private:
  WindowGtk(App& app, const WindowSettings& settings) : Window(app, settings) {}
  [[nodiscard]] std::expected<void, std::string> build(WebKitWebContext* context,
                                                       const WindowSettings& settings);
  [[nodiscard]] int scale() const;

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                 gpointer self);
  void load_first_page(const WindowSettings& settings);
  void filter_ready(WebKitUserContentFilter* filter);
  void decide_navigation(WebKitPolicyDecision* decision);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);

  struct Press {
    guint button;
    double x_root;
    double y_root;
    guint32 time;
  };
  struct Requested {
    bool maximized;
    gint64 at; // monotonic microseconds
  };

  GtkWidget* window_ = nullptr; // owned by GTK's list of toplevels until released
  WebKitWebView* web_view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_;
  std::optional<Press> last_press_;
  std::optional<Requested> requested_;
  // Whether a content rule list keeps the top frame on its addresses, so
  // that only its stopped loads are asked about.
  bool top_frame_filtered_ = false;
  // While the rule list is being compiled, the first page loads and any
  // navigation away from it waits here for the list.
  bool filter_pending_ = false;
  std::string first_page_;
  std::vector<GObjectPtr<WebKitPolicyDecision>> held_;
  std::optional<PhysicalPosition> last_position_; // the last ones told
  std::optional<PhysicalSize> last_size_;
};

} // namespace platform::webview::gtk
