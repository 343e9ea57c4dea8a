#include "src/startup.h"

#include "platform/fatal/fatal.h"
#include "platform/runtime/runtime.h"
#include "shell/log.h"
#include "shell/updates.h"
#include "src/bridge.h"
#include "src/config.h"
#include "src/desktop.h"
#include "src/links.h"
#include "src/windows.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>

namespace vantorine {

namespace embedded {
std::string_view start_page();
} // namespace embedded

namespace webview = platform::webview;

namespace {

constexpr std::string_view default_page = "/dashboard";
constexpr std::size_t configuration_stack_size = std::size_t{8} << 20;
constexpr std::string_view update_url_variable = "VANTORINE_APP_UPDATE_URL";

// The log path for the terminate handler, which may run on any thread; set
// once in setup, before the handler is installed.
std::optional<std::filesystem::path> panic_log;
std::terminate_handler previous_terminate_handler = nullptr;

// Records why the process ends, then lets the handler that was there before
// give its usual report.
[[noreturn]] void on_terminate() {
  if (panic_log) {
    shell::append(*panic_log, "app", "panic: " + platform::fatal_description());
  }
  if (previous_terminate_handler != nullptr) {
    previous_terminate_handler();
  }
  std::abort();
}

// The configuration is assembled on a thread with a stack of its own size.
std::expected<Config, std::string> assemble_configuration() {
  struct Job {
    std::expected<Config, std::string> result = std::unexpected(std::string("not assembled"));
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, configuration_stack_size);
  pthread_t thread{};
  const int started = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto& assembly = *static_cast<Job*>(argument);
        try {
          assembly.result = Config::assemble();
        } catch (const std::exception& error) {
          assembly.result = std::unexpected(std::string(error.what()));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    platform::fatal("unable to create thread with 8MiB stack");
  }
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

// The "site-page" capability: the site's pages and the built-in ones, in
// every window, may use the drag region and the thirteen page commands.
webview::Capability site_capability(const Site& site) {
  webview::Capability capability{
      .identifier = "site-page",
      .builtin_pages = webview::BuiltinPages::Included,
      .remote_urls = {site.origin_text() + "/*"},
      .windows = {"*"},
      .permissions = {std::string(webview::allow_start_drag),
                      std::string(webview::allow_toggle_maximize)},
  };
  for (const std::string_view command : page_commands) {
    capability.permissions.push_back(permission_identifier(Access::Allow, command));
  }
  return capability;
}

// What the updater is told of this build: the product and its version.
platform::updater::Environment updater_environment(const Config& config) {
  platform::updater::Environment environment{
      .current_version = config.identity.version,
      .user_agent_name = config.identity.product_name,
      .user_agent_version = config.identity.version.to_string(),
      .executable = std::nullopt,
      .limits = {},
      .temp_directory = {},
  };
  if (const auto window = built_in_settings().low_speed_window_seconds; window > 0) {
    environment.limits.low_speed_window = std::chrono::seconds(window);
  }
  return environment;
}

shell::PassOperations update_operations() {
  shell::PassOperations operations;
  if (const auto interval = built_in_settings().update_interval_seconds; interval > 0) {
    operations.interval = std::chrono::seconds(interval);
  }
  return operations;
}

std::expected<void, std::string> setup(webview::App& app, const Site& site, const Config& config,
                                       std::span<const std::string> args) {
  // 1. The log file.
  const auto log = shell::log_file(config.identity.identifier, shell::user_directories());
  // 2. The application's state.
  app.manage<Desktop>(site, log);
  Desktop& desktop = app.state<Desktop>();
  // 3. The start-up line.
  desktop.write_log("vantorine " + config.identity.version.to_string() + " (" +
                    std::string(app.shell_name()) + " " + app.shell_version() + ") for " +
                    site.origin_text());
  // 4. The fatal-error hook.
  panic_log = log;
  previous_terminate_handler = std::set_terminate(on_terminate);
  // 5. The site's capability.
  if (auto granted = app.add_capability(site_capability(site)); !granted) {
    return granted;
  }
  // 6. Links that the system delivers while the program runs arrive with the
  //    URL-scheme service.
  // 7. The first window.
  if (auto opened = open(app, launch_page(args, {}, site)); !opened) {
    return std::unexpected(opened.error());
  }
  // 8. The update cycle.
  (void)shell::start(app.state<Tasks>().runtime, config.services, updater_environment(config),
                     std::string(update_url_variable),
                     shell::UpdateHooks{
                         .store = [&desktop]() -> shell::Updates& { return desktop.updates; },
                         .log = [&desktop](std::string_view line) { desktop.write_log(line); },
                         .notice = [&app] { tell_pages(app, "vantorine-app:update"); },
                     },
                     update_operations());
  return {};
}

// A downloaded update is installed when the loop has ended; it takes effect
// at the next launch.
void on_run_event(webview::App& app, webview::RunEvent& event) {
  if (event.kind() != webview::RunEventKind::Exit) {
    return;
  }
  Desktop* desktop = app.try_state<Desktop>();
  if (desktop == nullptr) {
    return;
  }
  const auto version = desktop->updates.version();
  if (!version) {
    return;
  }
  desktop->write_log("app updates: installing " + *version + " on quit");
  if (auto installed = desktop->updates.install(); !installed) {
    desktop->write_log("couldn't install the update: " + installed.error());
  }
}

} // namespace

std::string launch_page(std::span<const std::string> args,
                        std::span<const platform::url::Url> delivered, const Site& site) {
  std::vector<platform::url::Url> links;
  if (auto link = link_in_args(args, site.scheme())) {
    links.push_back(std::move(*link));
  }
  links.insert(links.end(), delivered.begin(), delivered.end());
  for (const auto& link : links) {
    if (const auto meaning = deep_link(link, site.scheme())) {
      if (const auto* page = std::get_if<DeepLink::Open>(&meaning->value)) {
        return page->path;
      }
    }
  }
  return std::string(default_page);
}

void on_window_event(webview::App& app, webview::Window& window, webview::WindowEvent& event) {
  if (event.kind() == webview::WindowEventKind::CloseRequested && !close_requested(app, window)) {
    event.prevent_close();
  }
}

int run(std::span<const std::string> args) {
  // 1. The site's address.
  auto site = Site::create();
  if (!site) {
    std::fprintf(stderr, "Vantorine can't start: %s\n", site.error().c_str());
    return 1;
  }

  // 3. The built-in configuration.
  auto config = assemble_configuration();
  if (!config) {
    std::fprintf(stderr, "the generated configuration failed during creation: %s\n",
                 config.error().c_str());
    return 101;
  }

  // 2. The services, in their order: the single-instance service, the
  //    URL-scheme service, the window-state keeper, the browser opener (no
  //    page script of its own: pages get no link-click handler) and the
  //    updater. The opener is a plain function here; the others join as they
  //    are built. Then the command handler, setup and the window events.
  webview::AppBuilder builder;
  builder.identifier(config->identity.identifier);
  builder.builtin_page({.path = std::string(start_page),
                        .content = std::string(embedded::start_page()),
                        .mime_type = "text/html"});
  for (auto& signature : bridge::command_signatures()) {
    builder.command(std::move(signature));
  }
  for (const Permission& permission : config->permissions) {
    webview::Permission entry{.identifier = permission.identifier, .allow = {}, .deny = {}};
    (permission.access == Access::Allow ? entry.allow : entry.deny).push_back(permission.command);
    builder.permission(std::move(entry));
  }
  builder.on_command(bridge::on_command);

  std::unique_ptr<platform::runtime::Runtime> runtime;
  webview::App* running = nullptr;
  builder.on_setup([&](webview::App& app) -> std::expected<void, std::string> {
    running = &app;
    auto created = platform::runtime::Runtime::create(
        app.main_poster(), [](std::string_view task, std::string_view error) {
          std::fprintf(stderr, "vantorine: task \"%.*s\" failed: %.*s\n",
                       static_cast<int>(task.size()), task.data(), static_cast<int>(error.size()),
                       error.data());
        });
    if (!created) {
      return std::unexpected(created.error());
    }
    runtime = std::move(*created);
    app.manage<Tasks>(*runtime);
    app.manage<Config>(*config);
    return setup(app, *site, *config, args);
  });
  builder.on_window_event([&running](webview::Window& window, webview::WindowEvent& event) {
    if (running != nullptr) {
      on_window_event(*running, window, event);
    }
  });

  // 4. The application.
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "Vantorine couldn't start: %s\n", app.error().c_str());
    return 101;
  }

  // 5. The event loop.
  const auto status = (*app)->run(on_run_event);
  if (runtime) {
    runtime->stop();
  }
  if (!status) {
    platform::fatal("Vantorine couldn't set up: " + status.error());
  }
  return *status;
}

} // namespace vantorine
