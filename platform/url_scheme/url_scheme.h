// The URL-scheme service: the links that the system asks the application to
// open. It tells each listener of a new list as a JSON array of the URLs,
// then keeps that list as its current links.
//
// On Linux the desktop entry declares the scheme and the desktop starts the
// program with the link as its argument, which reaches a running instance
// through the single-instance hand-off; nothing arrives here by itself. On
// macOS the system's open-URL events will call deliver() (url_scheme_macos).
#pragma once

#include "platform/webview/app.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::url_scheme {

class Service final : public webview::Service {
public:
  using Listener = std::function<void(const std::string& payload)>;

  // The most recent list, in the system's order; none before the first.
  [[nodiscard]] std::vector<std::string> current_links() const;
  // Listeners run on the thread that delivers, in the order they were added.
  void on_new_links(Listener listener);
  // A list from the system: every listener hears of it, then it becomes the
  // current links.
  void deliver(std::vector<std::string> links);

protected:
  std::expected<void, std::string> start_impl(webview::App& app) override;

private:
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
  std::vector<Listener> listeners_;
};

} // namespace platform::url_scheme
