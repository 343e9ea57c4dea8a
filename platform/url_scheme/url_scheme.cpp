#include "platform/url_scheme/url_scheme.h"

#include <nlohmann/json.hpp>

namespace platform::url_scheme {

std::vector<std::string> Service::current_links() const {
  const std::scoped_lock lock(mutex_);
  return current_;
}

void Service::on_new_links(Listener listener) {
  const std::scoped_lock lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void Service::deliver(std::vector<std::string> links) {
  std::string payload;
  try {
    payload = nlohmann::json(links).dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 is no URL; the list goes out with replacements.
    payload = nlohmann::json(links).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::vector<Listener> listeners;
  {
    const std::scoped_lock lock(mutex_);
    listeners = listeners_;
  }
  // No lock while the listeners run: they may ask for the current links.
  for (const auto& listener : listeners) {
    listener(payload);
  }
  const std::scoped_lock lock(mutex_);
  current_ = std::move(links);
}

std::expected<void, std::string> Service::start_impl(webview::App& /*app*/) {
  // Linux: the desktop entry, installed with the program, declares the scheme.
  return {};
}

} // namespace platform::url_scheme
