#include "src/desktop.h"

#include "shell/log.h"

#include <nlohmann/json.hpp>

namespace vantorine {

void Desktop::write_log(std::string_view message) const {
  if (log) {
    shell::append(*log, "app", message);
  }
}

bool Desktop::begin_closing(std::string_view label) {
  const std::scoped_lock lock(closing_mutex_);
  return closing_.emplace(label).second;
}

bool Desktop::is_closing(std::string_view label) const {
  const std::scoped_lock lock(closing_mutex_);
  return closing_.contains(label);
}

bool shows_site_page(const Site& site, const platform::webview::Window& window) {
  // What the web view shows now, not what the frame that asked shows.
  const auto address = window.url();
  if (!address) {
    return false;
  }
  const auto page = platform::url::parse(*address);
  return page && site.owns(*page);
}

void tell_pages(platform::webview::App& app, const Site& site, std::string_view name) {
  std::string literal;
  try {
    literal = nlohmann::json(name).dump();
  } catch (const nlohmann::json::exception&) {
    literal.clear(); // not UTF-8: the script then dispatches nothing
  }
  std::string script = "window.dispatchEvent(new Event(" + literal + "))";
  app.post([&app, &site, script = std::move(script)] {
    for (const auto& window : app.windows()) {
      if (shows_site_page(site, *window)) {
        window->evaluate_script(script);
      }
    }
  });
}

std::shared_ptr<platform::webview::Window> focus(platform::webview::App& app) {
  auto window = app.window("main");
  if (!window) {
    const auto all = app.windows();
    if (all.empty()) {
      return nullptr;
    }
    window = all.front();
  }
  // Each request may fail on its own (no window manager, say); the others
  // still help.
  (void)window->unminimize();
  (void)window->show();
  (void)window->focus();
  return window;
}

} // namespace vantorine
