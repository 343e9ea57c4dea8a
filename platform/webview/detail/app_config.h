// What the builder gathers for the application.
#pragma once

#include "platform/webview/app.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::webview::detail {

struct AppConfig {
  std::string identifier;
  WebsiteData website_data = WebsiteData::Persistent;
  std::vector<std::unique_ptr<Service>> services;
  std::map<std::string, BuiltinPage, std::less<>> builtin_pages; // by path
  std::vector<CommandSignature> commands;
  CommandHandler on_command;
  std::unique_ptr<CommandChannel> channel; // made from the two above when built
  SetupHandler on_setup;
  std::vector<WindowEventHandler> window_listeners;
};

// Makes the application on this system's backend.
[[nodiscard]] std::expected<std::unique_ptr<App>, std::string>
create_app(std::unique_ptr<AppConfig> config);

} // namespace platform::webview::detail
