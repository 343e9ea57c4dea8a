// The application on GTK 3 and WebKitGTK 4.1. Depends on GTK and WebKitGTK.
#pragma once

#include "platform/webview/app.h"
#include "platform/webview/gtk/glib_ptr.h"

#include <webkit2/webkit2.h>

namespace platform::webview::gtk {

// Runs `work` on the main thread, from the main loop, never at once.
void post_to_main(std::function<void()> work);

class AppGtk final : public App {
public:
  explicit AppGtk(std::unique_ptr<detail::AppConfig> config);
  ~AppGtk() override;

protected:
  std::expected<std::shared_ptr<Window>, std::string>
  create_window_impl(const WindowSettings& settings) override;
  void post_impl(std::function<void()> work) const override { post_to_main(std::move(work)); }
  MainPoster main_poster_impl() const override { return post_to_main; }
  void run_loop_impl() override;
  void quit_loop_impl() override;
  std::string_view shell_name_impl() const override { return "webkitgtk"; }
  std::string shell_version_impl() const override;
  std::vector<Monitor> monitors_impl() const override;

private:
  GObjectPtr<WebKitWebContext> context_;
  GlibPtr<GMainLoop, g_main_loop_ref, g_main_loop_unref> loop_;
  bool quit_requested_ = false;
};

} // namespace platform::webview::gtk
