// The application on GTK 3 and WebKitGTK 4.1. Depends on GTK and WebKitGTK.
#include "platform/webview/gtk/app_gtk.h"

#include "platform/url/url.h"
#include "platform/webview/detail/app_config.h"
#include "platform/webview/gtk/window_gtk.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::webview {

namespace detail {

std::expected<std::unique_ptr<App>, std::string> create_app(std::unique_ptr<AppConfig> config) {
  if (!config->identifier.empty()) {
    g_set_prgname(config->identifier.c_str());
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("can't open a display for the windows (is DISPLAY set?)");
  }
  return std::make_unique<gtk::AppGtk>(std::move(config));
}

} // namespace detail

namespace gtk {

namespace {

using Work = std::function<void()>;

// GLib's queue hands posted work to the main thread under GLib's own lock,
// which ThreadSanitizer does not see (GLib is not instrumented); these two
// tell it that the hand-over orders the poster's writes before the run.
void handing_over([[maybe_unused]] Work* work) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(work);
#endif
}

void taking_over([[maybe_unused]] Work* work) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(work);
#endif
}

gboolean run_posted(gpointer data) {
  taking_over(static_cast<Work*>(data));
  try {
    (*static_cast<Work*>(data))();
  } catch (const std::exception& error) {
    // Nothing may unwind into the main loop's C frames.
    std::fprintf(stderr, "work posted to the main thread failed: %s\n", error.what());
  }
  return G_SOURCE_REMOVE;
}

using Pages = std::map<std::string, BuiltinPage, std::less<>>;

void serve_builtin_page(WebKitURISchemeRequest* request, gpointer data) {
  const auto& pages = *static_cast<const Pages*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const BuiltinPage* page = nullptr;
  if (auto parsed = url::parse(uri); parsed && is_builtin_page_url(uri)) {
    if (auto found = pages.find(parsed->serialize_path()); found != pages.end()) {
      page = &found->second;
    }
  }
  if (!page) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no built-in page at %s", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(page->content.data(), page->content.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->content.size()),
                                   page->mime_type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

} // namespace

void post_to_main(std::function<void()> work) {
  // An idle source always waits for the loop, unlike g_main_context_invoke,
  // which runs at once when called on the main thread.
  auto* posted = new Work(std::move(work));
  handing_over(posted);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted,
                  [](gpointer data) { delete static_cast<Work*>(data); });
}

AppGtk::AppGtk(std::unique_ptr<detail::AppConfig> config)
    : App(std::move(config)),
      context_(GObjectPtr<WebKitWebContext>::adopt(
          this->config().website_data == WebsiteData::Ephemeral ? webkit_web_context_new_ephemeral()
                                                                : webkit_web_context_new())),
      loop_(decltype(loop_)::adopt(g_main_loop_new(nullptr, FALSE))) {
  // The context may outlive the application inside WebKit, so it keeps its own copy.
  webkit_web_context_register_uri_scheme(context_.get(), std::string(builtin_scheme).c_str(),
                                         serve_builtin_page,
                                         new Pages(this->config().builtin_pages),
                                         [](gpointer data) { delete static_cast<Pages*>(data); });
}

AppGtk::~AppGtk() = default;

std::expected<std::shared_ptr<Window>, std::string>
AppGtk::create_window_impl(const WindowSettings& settings) {
  return WindowGtk::create(*this, context_.get(), settings);
}

void AppGtk::run_loop_impl() {
  if (!quit_requested_) {
    g_main_loop_run(loop_.get());
  }
}

void AppGtk::quit_loop_impl() {
  quit_requested_ = true;
  g_main_loop_quit(loop_.get());
}

std::string AppGtk::shell_version_impl() const {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

std::vector<Monitor> AppGtk::monitors_impl() const {
  std::vector<Monitor> monitors;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return monitors;
  }
  for (int index = 0, count = gdk_display_get_n_monitors(display); index < count; ++index) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, index);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    monitors.push_back(
        {{area.x * scale, area.y * scale}, {area.width * scale, area.height * scale}});
  }
  return monitors;
}

} // namespace gtk
} // namespace platform::webview
