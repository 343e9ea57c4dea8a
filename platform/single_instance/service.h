// The single-instance service of the webview shell: while the application is
// built, a later launch hands its command line over and ends; the running
// instance keeps the listening socket and, once asked to, serves it.
#pragma once

#include "platform/runtime/runtime.h"
#include "platform/single_instance/listener.h"
#include "platform/webview/app.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::single_instance {

class Service final : public webview::Service {
public:
  struct Settings {
    std::string identifier;
    std::vector<std::string> arguments;  // this launch's, the program's path first
    std::function<void()> on_handed_off; // ends the process
  };

  explicit Service(Settings settings) : settings_(std::move(settings)) {}

  // After the start: whether this process is the running instance.
  [[nodiscard]] bool guards() const { return listener_.has_value(); }

  // Serves later launches on `runtime`, each message to `on_launch` on the
  // runtime's thread. Launches that came before wait in the socket's queue
  // until now, so none is lost. Nothing when this process is not the
  // running instance.
  void listen(runtime::Runtime& runtime, std::function<void(Launch)> on_launch);

protected:
  std::expected<void, std::string> start_impl(webview::App& app) override;

private:
  Settings settings_;
  std::optional<Listener> listener_;
};

} // namespace platform::single_instance
