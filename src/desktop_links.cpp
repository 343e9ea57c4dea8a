// Where the links that reach the application lead: from a later launch and
// from the system.
#include "src/desktop.h"
#include "src/links.h"
#include "src/windows.h"

#include <nlohmann/json.hpp>

namespace vantorine {

namespace webview = platform::webview;
namespace url = platform::url;

namespace {

// A link for the log: the application's own links lose their query and
// fragment, where sign-in codes and states travel.
std::string loggable(const Desktop& desktop, const url::Url& link) {
  if (link.scheme != desktop.site.scheme()) {
    return link.href();
  }
  url::Url without_secrets = link;
  without_secrets.query.reset();
  without_secrets.fragment.reset();
  return without_secrets.href();
}

// g++ 12 may destroy a temporary of a co_await expression twice, so what the
// task hands to the main thread is a named value first.
asio::awaitable<void> open_page_task(webview::App& app, const Desktop& desktop,
                                     platform::runtime::Runtime& runtime, std::string path) {
  auto open_on_main = [&app, &path]() -> std::expected<void, std::string> {
    if (auto window = open(app, path); !window) {
      return std::unexpected(window.error());
    }
    return {};
  };
  const auto opened = co_await runtime.on_main(std::move(open_on_main));
  if (!opened) {
    desktop.write_log("couldn't open " + path + ": " + opened.error());
  }
}

void show_page(webview::App& app, Desktop& desktop, platform::runtime::Runtime& runtime,
               std::string path) {
  desktop.write_log("opening " + path);
  const url::Url& site_url = desktop.site.url();
  const auto resolved = url::parse(path, &site_url);
  url::Url target = resolved ? *resolved : site_url;
  app.post([&app, &desktop, &runtime, path = std::move(path), target = std::move(target)] {
    for (const auto& window : app.windows()) {
      const auto address = window->url();
      if (!address) {
        continue;
      }
      if (const auto shown = url::parse(*address); shown && *shown == target) {
        // Requests that fail (no window manager, say) change nothing else.
        (void)window->unminimize();
        (void)window->focus();
        return;
      }
    }
    runtime.spawn("open " + path, open_page_task(app, desktop, runtime, path));
  });
}

void sign_in_arrived(webview::App& app, Desktop& desktop, DeepLink::Auth auth) {
  if (!desktop.sign_in.arrived(std::move(auth.code), std::move(auth.state))) {
    desktop.write_log("sign-in: ignored a code for a sign-in this app didn't start");
    return;
  }
  desktop.write_log("sign-in: the browser handed a code back");
  app.post([&app] { (void)focus(app); });
  tell_pages(app, "vantorine-app:sign-in");
}

} // namespace

void on_links(webview::App& app, Desktop& desktop, platform::runtime::Runtime& runtime,
              std::span<const url::Url> links) {
  for (const auto& link : links) {
    auto meaning = deep_link(link, desktop.site.scheme());
    if (!meaning) {
      desktop.write_log("ignored a link that isn't the app's: " + loggable(desktop, link));
    } else if (auto* page = std::get_if<DeepLink::Open>(&meaning->value)) {
      show_page(app, desktop, runtime, std::move(page->path));
    } else {
      sign_in_arrived(app, desktop, std::get<DeepLink::Auth>(std::move(meaning->value)));
    }
  }
}

void on_second_launch(webview::App& app, Desktop& desktop, platform::runtime::Runtime& runtime,
                      std::span<const std::string> arguments,
                      std::string_view /*working_directory*/) {
  if (auto link = link_in_args(arguments, desktop.site.scheme())) {
    on_links(app, desktop, runtime, std::span(&*link, 1));
  } else {
    app.post([&app] { (void)focus(app); });
  }
}

void on_opened_links(webview::App& app, Desktop& desktop, platform::runtime::Runtime& runtime,
                     std::string_view payload) {
  const auto list = nlohmann::json::parse(payload, nullptr, false);
  if (!list.is_array()) {
    return;
  }
  std::vector<url::Url> links;
  for (const auto& item : list) {
    if (!item.is_string()) {
      return;
    }
    auto link = url::parse(item.get<std::string>());
    if (!link) {
      return;
    }
    links.push_back(std::move(*link));
  }
  on_links(app, desktop, runtime, links);
}

} // namespace vantorine
