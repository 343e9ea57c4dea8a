/*
 * Chooses this run's role once at start and keeps a listener only when this process is the running
 * instance; listen serves that listener later. Every path of start_impl returns success.
 */
#include "platform/single_instance/service.h"

namespace platform::single_instance {

std::expected<void, std::string> Service::start_impl(webview::App& /*app*/) {
  // Every failure here leaves the run without the guard, silently: the
  // program still starts.
  const auto path = socket_path(settings_.identifier, this_user());
  if (!path) {
    return {};
  }
  // A listener passed on across exec() is taken first, so the decision is not made again.
  if (auto passed = take_passed(passed_socket_name, *path)) {
    listener_ = std::move(*passed);
    return {};
  }
  auto decision = decide(*path, this_launch(settings_.arguments));
  if (std::holds_alternative<HandedOff>(decision)) {
    if (settings_.on_handed_off) {
      settings_.on_handed_off();
    }
  } else if (auto* listener = std::get_if<Listener>(&decision)) {
    listener_ = std::move(*listener);
  }
  return {};
}

void Service::listen(runtime::Runtime& runtime, std::function<void(Launch)> on_launch) {
  if (listener_) {
    runtime.spawn("single instance", serve(*listener_, std::move(on_launch), serve_settings()));
  }
}

} // namespace platform::single_instance
