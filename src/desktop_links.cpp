// Where the links that reach the application lead: from a later launch and
// from the system.
#include "shell/log_text.h"
#include "src/desktop.h"
#include "src/links.h"
#include "src/windows.h"

#include <nlohmann/json.hpp>

namespace vantorine {

namespace webview = platform::webview;
namespace url = platform::url;

namespace {

// Runs as a task spawned by show_page. A failed open only leaves a log line; no page hears of it.
asio::awaitable<void> open_page_task(Context& context, std::string path) {
  auto opening = open_from_task(context, path);
  const auto opened = co_await std::move(opening);
  if (!opened) {
    context.desktop.write_log("couldn't open " + shell::log_value(path) + ": " +
                              shell::log_value(opened.error()));
  }
}

void show_page(Context& context, std::string path) {
  Desktop& desktop = context.desktop;
  desktop.write_log("opening " + shell::log_value(path));
  const url::Url& site_url = desktop.site.url();
  // A path that doesn't parse against the site falls back to the site's own address, so the search
  // below still has something to compare.
  const auto resolved = url::parse(path, &site_url);
  url::Url target = resolved ? *resolved : site_url;
  // The window search is posted because on_links may run on any thread, while window addresses may
  // only be read on the main thread.
  context.app.post([&context, path = std::move(path), target = std::move(target)] {
    for (const auto& window : context.app.windows()) {
      const auto address = window->url();
      if (!address) {
        continue;
      }
      // The first window whose shown address equals the resolved target wins, and returning here
      // keeps a second window from opening.
      if (const auto shown = url::parse(*address); shown && *shown == target) {
        // Requests that fail (no window manager, say) change nothing else.
        (void)window->unminimize();
        (void)window->focus();
        return;
      }
    }
    // Reached only when no window shows the target. The task gets the path as it came in, not the
    // resolved target.
    context.runtime.spawn("open a page", open_page_task(context, path));
  });
}

void sign_in_arrived(Context& context, DeepLink::Auth auth) {
  Desktop& desktop = context.desktop;
  // A code whose state differs from the pending one, or that comes before any sign-in started,
  // stops here: no window comes forward and no page is told.
  if (!desktop.sign_in.arrived(std::move(auth.code), std::move(auth.state))) {
    desktop.write_log("sign-in: ignored a code for a sign-in this app didn't start");
    return;
  }
  desktop.write_log("sign-in: the browser handed a code back");
  context.app.post([&context] { (void)focus(context.app); });
  tell_pages(context.app, desktop.site, "vantorine-app:sign-in");
}

} // namespace

void on_links(Context& context, std::span<const url::Url> links) {
  const Desktop& desktop = context.desktop;
  for (const auto& link : links) {
    auto meaning = deep_link(link, desktop.site.scheme());
    if (!meaning) {
      desktop.write_log("ignored a link that isn't the app's: " +
                        shell::log_address(link, desktop.site.scheme()));
    } else if (auto* page = std::get_if<DeepLink::Open>(&meaning->value)) {
      show_page(context, std::move(page->path));
    } else {
      // deep_link yields only Open or Auth, so anything not Open here is Auth.
      sign_in_arrived(context, std::get<DeepLink::Auth>(std::move(meaning->value)));
    }
  }
}

void on_second_launch(Context& context, std::span<const std::string> arguments,
                      std::string_view /*working_directory*/) {
  if (auto link = link_in_args(arguments, context.desktop.site.scheme())) {
    on_links(context, std::span(&*link, 1));
  } else {
    context.app.post([&context] { (void)focus(context.app); });
  }
}

void on_opened_links(Context& context, std::string_view payload) {
  // With exceptions off, text that isn't JSON parses to a discarded value, which is not an array,
  // so it returns at the next check.
  const auto list = nlohmann::json::parse(payload, nullptr, false);
  if (!list.is_array()) {
    return;
  }
  std::vector<url::Url> links;
  for (const auto& item : list) {
    // Returning instead of skipping drops the items already collected too, so one bad item
    // discards the whole payload.
    if (!item.is_string()) {
      return;
    }
    auto link = url::parse(item.get<std::string>());
    if (!link) {
      return;
    }
    links.push_back(std::move(*link));
  }
  on_links(context, links);
}

} // namespace vantorine
