// The application-wide state, what the running application's callbacks,
// commands and tasks work with, and the two things every part may ask of the
// windows: tell the site's pages of an event, and bring a window forward.
#pragma once

#include "platform/runtime/runtime.h"
#include "platform/webview/app.h"
#include "shell/updates.h"
#include "src/config.h"
#include "src/sign_in.h"
#include "src/site.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace vantorine {

// Built once in setup and kept until the process ends. `site` and `log` never
// change; the rest carry their own locks.
class Desktop {
public:
  Desktop(Site site_, std::optional<std::filesystem::path> log_file)
      : site(std::move(site_)), log(std::move(log_file)) {}

  const Site site;
  const std::optional<std::filesystem::path> log; // absent: the run keeps no log
  SignIn sign_in;
  shell::Updates updates;
  std::atomic<std::uint64_t> windows_opened{0};

  // Appends a line with the tag "app" when the run keeps a log.
  void write_log(std::string_view message) const;

  // Adds `label` to the windows whose close has begun; false when it was there.
  [[nodiscard]] bool begin_closing(std::string_view label);
  [[nodiscard]] bool is_closing(std::string_view label) const;

private:
  mutable std::mutex closing_mutex_;
  std::set<std::string, std::less<>> closing_;
};

// The running application as its callbacks, commands and tasks reach it:
// the shell, the runtime that tasks run on, the state and the configuration.
// Made in setup; lives until the event loop has ended.
struct Context {
  platform::webview::App& app;
  platform::runtime::Runtime& runtime;
  Desktop& desktop;
  const Config& config;
};

// True when `window`'s web view shows a page of the site at this moment.
// Main thread only.
[[nodiscard]] bool shows_site_page(const Site& site, const platform::webview::Window& window);

// Dispatches the DOM event `name` on `window` in every page of the site.
// Callable from any thread; the pages hear of it on the main thread.
void tell_pages(platform::webview::App& app, const Site& site, std::string_view name);

// Un-minimises, shows and focuses the "main" window, or another one when it
// is gone. Main thread only; nothing when there is no window.
std::shared_ptr<platform::webview::Window> focus(platform::webview::App& app);

// Link routing (desktop_links.cpp). Each link, in order: a page link brings
// the window that shows exactly that page forward, or opens one in a task; a
// sign-in link hands its code to `sign_in` and, when it is accepted, brings a
// window forward and tells the pages; anything else is logged and skipped.
// Any thread; window work goes to the main thread.
void on_links(Context& context, std::span<const platform::url::Url> links);

// A later launch's command line: its link, if it carries one, goes to
// on_links; otherwise a window comes forward. The working directory is not
// used. Any thread.
void on_second_launch(Context& context, std::span<const std::string> arguments,
                      std::string_view working_directory);

// The system's new links as a JSON array of absolute URLs, to on_links; a
// payload of any other shape is ignored whole, without a log line.
void on_opened_links(Context& context, std::string_view payload);

} // namespace vantorine
