#include "src/windows.h"

#include "platform/runtime/runtime.h"
#include "platform/webview/builtin_pages.h"
#include "shell/external.h"
#include "shell/log_text.h"
#include "src/bridge.h"
#include "src/links.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace vantorine {

namespace webview = platform::webview;
namespace url = platform::url;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view pagehide_script =
    "window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false }))";
constexpr std::string_view unload_script = "location.replace('about:blank')";
constexpr auto pagehide_grace = 600ms;
constexpr auto unload_limit = 3s;

std::string window_label(std::uint64_t number) {
  return number == 0 ? "main" : "window-" + std::to_string(number + 1);
}

// "window.__VANTORINE_START__ = {target};", the target as a JSON string.
std::string start_script(const url::Url& target) {
  return "window.__VANTORINE_START__ = " + nlohmann::json(target.href()).dump() + ";";
}

// The address for "not opening {url}", as the log may hold it.
std::string refused_address(const Desktop& desktop, const std::string& text) {
  return shell::log_address(text, desktop.site.scheme());
}

// Pages of the site stay; the shell's own pages and "about:blank" too; other
// web pages go to the browser; anything else is refused.
webview::Navigation on_navigation(const Desktop& desktop,
                                  const webview::NavigationRequest& request) {
  const auto target = url::parse(request.url);
  if (target && desktop.site.owns(*target)) {
    return webview::Navigation::Allow;
  }
  if (webview::is_builtin_page_url(request.url) || request.url == "about:blank") {
    return webview::Navigation::Allow;
  }
  if (target && shell::is_web_page(*target)) {
    open_in_browser(desktop, *target);
    return webview::Navigation::Deny;
  }
  desktop.write_log("not opening " + refused_address(desktop, request.url));
  return webview::Navigation::Deny;
}

asio::awaitable<void> open_window_task(Context& context, std::string path) {
  auto opening = open_from_task(context, std::move(path));
  const auto opened = co_await std::move(opening);
  if (!opened) {
    context.desktop.write_log("couldn't open a window: " + shell::log_value(opened.error()));
  }
}

// The web view never opens a window of its own: an app page of the site gets
// a site window, other web pages go to the browser.
void on_new_window(Context& context, const webview::NewWindowRequest& request) {
  const Desktop& desktop = context.desktop;
  const auto target = url::parse(request.url);
  if (target && desktop.site.owns(*target) && is_app_path(target->pathname())) {
    std::string path = target->pathname();
    if (target->query) {
      path += '?' + *target->query;
    }
    context.runtime.spawn("open a window", open_window_task(context, std::move(path)));
  } else if (target && shell::is_web_page(*target)) {
    open_in_browser(desktop, *target);
  } else {
    desktop.write_log("not opening " + refused_address(desktop, request.url));
  }
}

// The last step of a close: the closing page has unloaded to "about:blank".
void closed_page_gone(const Desktop& desktop, webview::Window& window,
                      const webview::PageLoad& load) {
  if (load.event != webview::PageLoadEvent::Finished || load.url != "about:blank") {
    return;
  }
  if (desktop.is_closing(window.label())) {
    (void)window.destroy();
  }
}

// Evaluates `script` in the window's page and tells whether the page took it.
asio::awaitable<bool> run_in_page(platform::runtime::Runtime& runtime,
                                  const std::weak_ptr<webview::Window>& weak,
                                  std::string_view script) {
  auto evaluate = [weak, script](const std::function<void(bool)>& done) {
    const auto window = weak.lock();
    if (!window) {
      done(false);
      return;
    }
    window->evaluate_script(std::string(script), [done](const webview::ScriptResult& result) {
      done(result.has_value());
    });
  };
  const auto accepted = co_await runtime.on_main_async<bool>(std::move(evaluate));
  co_return accepted.value_or(false);
}

asio::awaitable<void> destroy_window(platform::runtime::Runtime& runtime,
                                     const std::weak_ptr<webview::Window>& weak) {
  auto destroy = [weak] {
    if (const auto window = weak.lock()) {
      (void)window->destroy();
    }
  };
  (void)co_await runtime.on_main(std::move(destroy));
}

// Lets the page know it goes, unloads it, and destroys the window once the
// blank page has loaded (closed_page_gone) or the time is up.
// The runtime is reached through the context: g++ 12 miscompiles this
// coroutine when it takes the runtime as a reference parameter of its own.
asio::awaitable<void> close_task(Context& context, std::weak_ptr<webview::Window> weak) {
  auto& runtime = context.runtime;
  if (co_await run_in_page(runtime, weak, pagehide_script)) {
    co_await platform::runtime::sleep_for(pagehide_grace);
  }
  if (!co_await run_in_page(runtime, weak, unload_script)) {
    co_await destroy_window(runtime, weak);
    co_return;
  }
  co_await platform::runtime::sleep_for(unload_limit);
  co_await destroy_window(runtime, weak);
}

} // namespace

std::expected<std::shared_ptr<webview::Window>, std::string> open(Context& context,
                                                                  std::string_view path) {
  Desktop& desktop = context.desktop;
  const std::string label = window_label(desktop.windows_opened.fetch_add(1));
  const url::Url& site_url = desktop.site.url();
  const auto resolved = url::parse(path, &site_url);
  const url::Url& target = resolved ? *resolved : site_url;

  webview::WindowSettings settings;
  settings.label = label;
  settings.url = webview::builtin_page_url(start_page);
  settings.title = std::string(window_title);
  settings.size = {1440, 900};
  settings.min_size = webview::LogicalSize{960, 600};
  settings.placement = webview::Placement::Centered;
  settings.theme = webview::Theme::Dark;
  settings.background = webview::Color{0, 0, 0, 255};
  settings.mac_title_bar = {.style = webview::TitleBarStyle::Overlay,
                            .title_text = webview::TitleText::Hidden,
                            .buttons_inset = webview::LogicalPosition{16, 20}};
  settings.initialization_scripts = {
      start_script(target),
      bridge::script(desktop.site, context.config.identity.version.to_string()),
  };
  // Frames of any origin load in place; only the top frame leaves the site
  // through the policy below.
  settings.top_frame_addresses = {desktop.site.origin_text(), "about:blank"};
  settings.on_navigation = [&desktop](webview::Window&, const webview::NavigationRequest& request) {
    return on_navigation(desktop, request);
  };
  settings.on_new_window = [&context](webview::Window&, const webview::NewWindowRequest& request) {
    on_new_window(context, request);
  };
  settings.on_page_load = [&desktop](webview::Window& window, const webview::PageLoad& load) {
    closed_page_gone(desktop, window, load);
  };
  return context.app.create_window(std::move(settings));
}

asio::awaitable<std::expected<void, std::string>> open_from_task(Context& context,
                                                                 std::string path) {
  // A named value, not a temporary inside the co_await: g++ 12 may destroy such
  // temporaries twice.
  auto open_on_main = [&context, path = std::move(path)]() -> std::expected<void, std::string> {
    if (auto window = open(context, path); !window) {
      return std::unexpected(window.error());
    }
    return {};
  };
  co_return co_await context.runtime.on_main(std::move(open_on_main));
}

void open_in_browser(const Desktop& desktop, const url::Url& url) {
  desktop.write_log(shell::open_in_browser_for_log(url, desktop.site.scheme()));
}

bool close_requested(Context& context, webview::Window& window) {
  if (!context.desktop.begin_closing(window.label())) {
    return true; // a second request while closing: close at once
  }
  const auto site_window = context.app.window(window.label());
  if (!site_window) {
    return true;
  }
  (void)site_window->hide();
  context.runtime.spawn("close " + window.label(), close_task(context, site_window));
  return false;
}

} // namespace vantorine
