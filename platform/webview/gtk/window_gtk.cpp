// A window with one web view on GTK 3 and WebKitGTK 4.1. Depends on GTK and WebKitGTK.
#include "platform/webview/gtk/window_gtk.h"

#include "platform/webview/detail/call_message.h"
#include "platform/webview/detail/top_frame_rules.h"
#include "platform/webview/gtk/app_gtk.h"
#include "platform/webview/gtk/channel_scripts.h"
#include "platform/webview/gtk/top_frame_filter.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <sstream>

namespace platform::webview::gtk {

namespace {

// Right after maximize() or unmaximize(), the state asked for stands in for
// the window manager's answer for this long at most.
constexpr gint64 requested_state_lifetime_us = 1'000'000;

// WebKitGTK's policy error for a load that a content rule list stopped; its
// header names no constant for it.
constexpr gint blocked_by_content_filter = 104;

// A top-frame load that the content rule list stopped, or one of an address
// that the web view can't show (mailto:, the application's own scheme): the
// navigation policy decides what becomes of it.
bool stopped_for_the_policy(const GError* error) {
  if (error->domain == WEBKIT_POLICY_ERROR) {
    return error->code == blocked_by_content_filter ||
           error->code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI;
  }
  return error->domain == WEBKIT_NETWORK_ERROR &&
         error->code == WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL;
}

// Runs an application callback from a GTK signal: nothing may unwind into C.
template <class Callback, class Result>
Result guarded(const char* what, Callback callback, Result fallback) {
  try {
    return callback();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s failed: %s\n", what, error.what());
  } catch (...) {
    std::fprintf(stderr, "%s failed\n", what);
  }
  return fallback;
}

WindowGtk* self_of(gpointer self) {
  return static_cast<WindowGtk*>(self);
}

void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            // The page's own world: the _for_world constructor aborts on a null world.
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// Where the answer to one call goes: back to the page through the reply.
struct ReplyTarget {
  GlibPtr<WebKitScriptMessageReply, webkit_script_message_reply_ref,
          webkit_script_message_reply_unref>
      reply;
  GObjectPtr<JSCContext> context;

  void deliver(const std::string& text) const {
    JSCValue* value = jsc_value_new_string(context.get(), text.c_str());
    webkit_script_message_reply_return_value(reply.get(), value);
    g_object_unref(value);
  }
};

struct Evaluation {
  std::function<void(ScriptResult)> on_result;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  ScriptResult outcome = nullptr;
  if (value) {
    if (!jsc_value_is_undefined(value)) {
      if (char* text = jsc_value_to_json(value, 0)) {
        // A value that JSON can't hold here counts as none.
        outcome = detail::parse_page_json(text).value_or(nullptr);
        g_free(text);
      }
    }
    g_object_unref(value);
  } else if (error->domain == WEBKIT_JAVASCRIPT_ERROR &&
             error->code == WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT) {
    // The script ran; only its value (a DOM node, a promise) can't be handed over.
    g_error_free(error);
  } else {
    outcome = std::unexpected(std::string("the script failed: ") + error->message);
    g_error_free(error);
  }
  guarded(
      "a script's result callback",
      [&] {
        evaluation->on_result(std::move(outcome));
        return 0;
      },
      0);
}

} // namespace

std::expected<std::shared_ptr<Window>, std::string>
WindowGtk::create(App& app, WebKitWebContext* context, const WindowSettings& settings) {
  std::shared_ptr<WindowGtk> window(new WindowGtk(app, settings));
  if (auto built = window->build(context, settings); !built) {
    window->release_impl();
    return std::unexpected(built.error());
  }
  return window;
}

WindowGtk::~WindowGtk() {
  release_impl();
}

std::expected<void, std::string> WindowGtk::build(WebKitWebContext* context,
                                                  const WindowSettings& settings) {
  content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Each web view has its own content manager, since the message signal names no web view.
  const std::string signal = std::string("script-message-with-reply-received::") + channel_handler;
  g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content_.get(), channel_handler, channel_world)) {
    return std::unexpected("window " + label() + ": the command channel could not be set up");
  }
  add_script(content_.get(), relay_script(), channel_world);
  add_script(content_.get(), invoke_script(), nullptr);
  for (const auto& script : settings.initialization_scripts) {
    add_script(content_.get(), script, nullptr);
  }

  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content_.get(), nullptr));
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(web_view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(web_view_, "button-press-event", G_CALLBACK(on_button_press), this);
  std::optional<GdkRGBA> background;
  if (settings.background) {
    const auto& color = *settings.background;
    background =
        GdkRGBA{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
    webkit_web_view_set_background_color(web_view_, &*background);
  }
  // The first load starts the web process; the native window is built while
  // that process starts up.
  load_first_page(settings);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, settings.size.width, settings.size.height);
  if (settings.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = settings.min_size->width;
    geometry.min_height = settings.min_size->height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (settings.placement == Placement::Centered) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (settings.theme != Theme::System) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 settings.theme == Theme::Dark ? TRUE : FALSE, nullptr);
  }
  if (background) {
    const auto& color = *settings.background;
    std::ostringstream css;
    css << "window { background-color: rgba(" << int{color.red} << "," << int{color.green} << ","
        << int{color.blue} << "," << background->alpha << "); }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.str().c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));

  // Shown by show_impl(), once the window has been placed.
  gtk_widget_show(GTK_WIDGET(web_view_));
  return {};
}

void WindowGtk::load_first_page(const WindowSettings& settings) {
  if (!settings.top_frame_addresses.empty()) {
    // The first page loads while the rule list is compiled; a navigation
    // away from it waits for the list (on_decide_policy), so no page can
    // leave before the list is in place.
    filter_pending_ = true;
    first_page_ = settings.url;
    std::weak_ptr<Window> weak = weak_from_this();
    with_top_frame_filter(detail::top_frame_rules(settings.top_frame_addresses),
                          [weak](WebKitUserContentFilter* filter) {
                            const auto window = std::static_pointer_cast<WindowGtk>(weak.lock());
                            if (window && window->web_view_) {
                              window->filter_ready(filter);
                            }
                          });
  }
  webkit_web_view_load_uri(web_view_, settings.url.c_str());
}

void WindowGtk::filter_ready(WebKitUserContentFilter* filter) {
  filter_pending_ = false;
  if (filter) {
    webkit_user_content_manager_add_filter(content_.get(), filter);
    top_frame_filtered_ = true;
  }
  for (const auto& decision : std::exchange(held_, {})) {
    decide_navigation(decision.get());
  }
}

void WindowGtk::release_impl() {
  for (const auto& decision : std::exchange(held_, {})) {
    webkit_policy_decision_ignore(decision.get());
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        content_.get(), channel_handler, channel_world);
  }
  if (web_view_) {
    g_signal_handlers_disconnect_by_data(web_view_, this);
    web_view_ = nullptr;
  }
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(std::exchange(window_, nullptr));
  }
  content_.reset();
}

int WindowGtk::scale() const {
  return std::max(1, gtk_widget_get_scale_factor(window_));
}

std::expected<std::string, std::string> WindowGtk::url_impl() const {
  const char* uri = webkit_web_view_get_uri(web_view_);
  if (!uri || !*uri) {
    return std::unexpected("window " + label() + " shows no page yet");
  }
  return std::string(uri);
}

void WindowGtk::hide_impl() {
  gtk_widget_hide(window_);
}

void WindowGtk::show_impl() {
  if (!last_position_) {
    // Where and how large the window was made before it was first shown:
    // moves and changes of size are told from there on.
    last_position_ = outer_position_impl();
    last_size_ = inner_size_impl();
  }
  gtk_widget_show(window_);
}

void WindowGtk::focus_impl() {
  gtk_window_present(GTK_WINDOW(window_));
}

void WindowGtk::minimize_impl() {
  gtk_window_iconify(GTK_WINDOW(window_));
}

void WindowGtk::unminimize_impl() {
  gtk_window_deiconify(GTK_WINDOW(window_));
}

void WindowGtk::maximize_impl() {
  requested_ = Requested{true, g_get_monotonic_time()};
  gtk_window_maximize(GTK_WINDOW(window_));
}

void WindowGtk::unmaximize_impl() {
  requested_ = Requested{false, g_get_monotonic_time()};
  gtk_window_unmaximize(GTK_WINDOW(window_));
}

bool WindowGtk::is_maximized_impl() const {
  // The window manager answers a request later; until then, a toggle that
  // asks at once must see the state it asked for, not the old one.
  if (requested_ && g_get_monotonic_time() - requested_->at < requested_state_lifetime_us) {
    return requested_->maximized;
  }
  return gtk_window_is_maximized(GTK_WINDOW(window_));
}

bool WindowGtk::is_minimized_impl() const {
  GdkWindow* window = gtk_widget_get_window(window_);
  return window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool WindowGtk::is_visible_impl() const {
  return gtk_widget_get_visible(window_);
}

void WindowGtk::evaluate_script_impl(const std::string& script,
                                     std::function<void(ScriptResult)> on_result) {
  webkit_web_view_evaluate_javascript(web_view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, evaluated,
                                      new Evaluation{std::move(on_result)});
}

PhysicalSize WindowGtk::inner_size_impl() const {
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return {width * scale(), height * scale()};
}

PhysicalPosition WindowGtk::outer_position_impl() const {
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return {x * scale(), y * scale()};
}

void WindowGtk::move_impl(PhysicalPosition position) {
  gtk_window_move(GTK_WINDOW(window_), position.x / scale(), position.y / scale());
}

void WindowGtk::resize_impl(PhysicalSize size) {
  // GDK takes no native window wider or taller than this.
  constexpr int largest = 32767;
  gtk_window_resize(GTK_WINDOW(window_), std::clamp(size.width / scale(), 1, largest),
                    std::clamp(size.height / scale(), 1, largest));
}

double WindowGtk::scale_factor_impl() const {
  return scale();
}

std::expected<void, std::string> WindowGtk::start_drag_impl() {
  if (!last_press_ || last_press_->button < 1 || last_press_->button > 5) {
    return std::unexpected("window " + label() + " has no mouse button held down to drag with");
  }
  // The command arrives after the press; a button let go by then must not
  // leave the window manager moving the window until the next click.
  GdkWindow* window = gtk_widget_get_window(window_);
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
  GdkModifierType state{};
  if (window && pointer) {
    gdk_window_get_device_position(window, pointer, nullptr, nullptr, &state);
  }
  const auto held = static_cast<unsigned>(GDK_BUTTON1_MASK) << (last_press_->button - 1);
  if ((static_cast<unsigned>(state) & held) == 0) {
    return std::unexpected("window " + label() + ": the mouse button was let go before the drag");
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_->button),
                             static_cast<gint>(last_press_->x_root),
                             static_cast<gint>(last_press_->y_root), last_press_->time);
  last_press_.reset();
  return {};
}

gboolean WindowGtk::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // The window stays until the close request has been heard.
  guarded(
      "a close request",
      [&] {
        self_of(self)->close_button_pressed();
        return 0;
      },
      0);
  return TRUE;
}

gboolean WindowGtk::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // A request stands until the window manager has carried it out; the state
  // may pass through the other one first when requests follow each other.
  auto& requested = self_of(self)->requested_;
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (requested && requested->maximized == maximized) {
    requested.reset();
  }
  return FALSE;
}

gboolean WindowGtk::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self) {
  // An unmapped window's position is only the one it asked for.
  auto* window = self_of(self);
  if (!gtk_widget_get_mapped(widget)) {
    return FALSE;
  }
  const int scale = window->scale();
  const PhysicalSize size{event->width * scale, event->height * scale};
  const bool resized = window->last_size_ != size;
  window->last_size_ = size;
  // The window manager tells every move of the frame with an event of its
  // own; the X server's events come while the frame is still being set up
  // and may show a place the window never had.
  std::optional<PhysicalPosition> moved_to;
  if (event->send_event) {
    const auto position = window->outer_position_impl();
    if (window->last_position_ != position) {
      window->last_position_ = position;
      moved_to = position;
    }
  }
  guarded(
      "a move",
      [&] {
        if (resized) {
          window->resized(size);
        }
        if (moved_to) {
          window->moved(*moved_to);
        }
        return 0;
      },
      0);
  return FALSE;
}

gboolean WindowGtk::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  if (event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS) {
    self_of(self)->last_press_ = Press{event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;
}

gboolean WindowGtk::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    guarded(
        "the new-window callback",
        [&] {
          self_of(self)->new_window_requested({std::move(url)});
          return 0;
        },
        0);
    return TRUE;
  }
  auto* window = self_of(self);
  if (window->filter_pending_ && url != window->first_page_) {
    window->held_.push_back(GObjectPtr<WebKitPolicyDecision>::retain(decision));
    return TRUE;
  }
  window->decide_navigation(decision);
  return TRUE;
}

void WindowGtk::decide_navigation(WebKitPolicyDecision* decision) {
  if (top_frame_filtered_) {
    // Frames load in place; the rule list stops the top frame's loads that
    // leave its addresses, and on_load_failed hands those to the policy.
    webkit_policy_decision_use(decision);
    return;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  const auto gesture =
      webkit_navigation_action_is_user_gesture(action) ? Gesture::User : Gesture::None;
  const auto answer = guarded(
      "the navigation callback",
      [&] {
        return navigation_requested({std::move(url), gesture});
      },
      Navigation::Deny);
  if (answer == Navigation::Allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
}

GtkWidget* WindowGtk::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  // Scripts' window.open() arrives only here; returning no web view refuses it.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  guarded(
      "the new-window callback",
      [&] {
        self_of(self)->new_window_requested({uri ? uri : ""});
        return 0;
      },
      0);
  return nullptr;
}

void WindowGtk::on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer self) {
  // At STARTED the web view still reports the previous address; at COMMITTED
  // it reports the new document's.
  if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) {
    return;
  }
  const char* uri = webkit_web_view_get_uri(web_view);
  PageLoad load{event == WEBKIT_LOAD_COMMITTED ? PageLoadEvent::Started : PageLoadEvent::Finished,
                uri ? uri : ""};
  guarded(
      "the page-load callback",
      [&] {
        self_of(self)->page_loaded(load);
        return 0;
      },
      0);
}

gboolean WindowGtk::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                   GError* error, gpointer self) {
  // The web view reports only its top frame's failures here.
  auto* window = self_of(self);
  if (!window->top_frame_filtered_ || !error || !stopped_for_the_policy(error)) {
    return FALSE;
  }
  std::string url = failing_uri ? failing_uri : "";
  (void)guarded(
      "the navigation callback",
      [&] {
        return window->navigation_requested({std::move(url), Gesture::None});
      },
      Navigation::Deny);
  // The page that was there stays, without an error page in its place.
  return TRUE;
}

gboolean WindowGtk::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self) {
  // Only our relay posts here, always a string.
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "a call must be a string");
    return TRUE;
  }
  auto target = std::make_shared<ReplyTarget>(
      ReplyTarget{decltype(ReplyTarget::reply)::retain(reply),
                  GObjectPtr<JSCContext>::retain(jsc_value_get_context(value))});
  Reply answer = [target](std::string text) {
    if (g_main_context_is_owner(g_main_context_default())) {
      target->deliver(text);
    } else {
      post_to_main([target, text = std::move(text)] { target->deliver(text); });
    }
  };
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  guarded(
      "a command",
      [&] {
        self_of(self)->command_received(std::string_view(data, size), std::move(answer));
        return 0;
      },
      0);
  g_bytes_unref(bytes);
  return TRUE;
}

} // namespace platform::webview::gtk
