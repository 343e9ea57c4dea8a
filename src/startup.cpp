#include "src/startup.h"

#include "platform/fatal/fatal.h"
#include "platform/runtime/runtime.h"
#include "platform/single_instance/service.h"
#include "platform/url_scheme/url_scheme.h"
#include "platform/window_state/keeper.h"
#include "shell/log.h"
#include "shell/log_text.h"
#include "shell/updates.h"
#include "src/bridge.h"
#include "src/desktop.h"
#include "src/links.h"
#include "src/windows.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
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
std::expected<Config, std::string> assemble_configuration(const BuildSettings& settings) {
  struct Job {
    const BuildSettings& settings;
    std::expected<Config, std::string> result = std::unexpected(std::string("not assembled"));
  } job{settings};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, configuration_stack_size);
  pthread_t thread{};
  const int started = pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        auto& assembly = *static_cast<Job*>(argument);
        try {
          assembly.result = Config::assemble(assembly.settings);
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

// What the updater is told of this build: the product and its version.
platform::updater::Environment updater_environment(const Config& config,
                                                   const BuildSettings& build) {
  platform::updater::Environment environment{
      .current_version = config.identity.version,
      .user_agent_name = config.identity.product_name,
      .user_agent_version = config.identity.version.to_string(),
      .executable = std::nullopt,
      .limits = {},
      .temp_directory = {},
  };
  if (const auto window = build.low_speed_window_seconds; window > 0) {
    environment.limits.low_speed_window = std::chrono::seconds(window);
  }
  return environment;
}

shell::PassOperations update_operations(const BuildSettings& build) {
  shell::PassOperations operations;
  if (const auto interval = build.update_interval_seconds; interval > 0) {
    operations.interval = std::chrono::seconds(interval);
  }
  return operations;
}

// The system's links as URLs; any that do not parse are no links.
std::vector<platform::url::Url> parsed_links(const std::vector<std::string>& texts) {
  std::vector<platform::url::Url> links;
  for (const auto& text : texts) {
    if (auto link = platform::url::parse(text)) {
      links.push_back(std::move(*link));
    }
  }
  return links;
}

// What start-up makes, in the order it makes it: the site and the
// configuration before the application is built, the rest in setup. The
// application's callbacks find the running application in `context`.
struct Program {
  std::span<const std::string> args;
  Site site;
  Config config;
  BuildSettings build;
  // The services that setup starts listening on; the shell owns them.
  platform::single_instance::Service* single_instance = nullptr;
  platform::url_scheme::Service* url_scheme = nullptr;
  std::unique_ptr<platform::runtime::Runtime> runtime;
  std::optional<Desktop> desktop;
  std::optional<Context> context;

  std::expected<void, std::string> setup(webview::App& app);
};

std::expected<void, std::string> Program::setup(webview::App& app) {
  auto created = platform::runtime::Runtime::create(app.main_poster(), [](std::string_view task,
                                                                          std::string_view error) {
    std::fprintf(stderr, "vantorine: task \"%.*s\" failed: %.*s\n", static_cast<int>(task.size()),
                 task.data(), static_cast<int>(error.size()), error.data());
  });
  if (!created) {
    return std::unexpected(created.error());
  }
  runtime = std::move(*created);
  // 1. The log file.
  const auto log = shell::log_file(config.identity.identifier, shell::user_directories());
  // 2. The application's state.
  desktop.emplace(site, log);
  context.emplace(Context{app, *runtime, *desktop, config});
  // 3. The start-up line.
  desktop->write_log("vantorine " + config.identity.version.to_string() + " (" +
                     std::string(app.shell_name()) + " " + app.shell_version() + ") for " +
                     site.origin_text());
  // 4. The fatal-error hook.
  panic_log = log;
  previous_terminate_handler = std::set_terminate(on_terminate);
  // 5. The site's capability.
  if (auto granted = app.add_capability(bridge::site_capability(site)); !granted) {
    return granted;
  }
  // 6. Links that the system delivers while the program runs, and later
  //    launches; those that came while the program started up have waited
  //    in the socket's queue.
  Context& running = *context;
  url_scheme->on_new_links(
      [&running](const std::string& payload) { on_opened_links(running, payload); });
  single_instance->listen(*runtime, [&running](platform::single_instance::Launch launch) {
    on_second_launch(running, launch.arguments, launch.working_directory);
  });
  // 7. The first window.
  const auto delivered = parsed_links(url_scheme->current_links());
  if (auto opened = open(*context, launch_page(args, delivered, site)); !opened) {
    return std::unexpected(opened.error());
  }
  // 8. The update cycle.
  Desktop& state = *desktop;
  (void)shell::start(
      *runtime, config.updater, updater_environment(config, build),
      std::string(update_url_variable),
      shell::UpdateHooks{
          .store = [&state]() -> shell::Updates& { return state.updates; },
          .log = [&state](std::string_view line) { state.write_log(line); },
          .notice = [&app, &state] { tell_pages(app, state.site, "vantorine-app:update"); },
      },
      update_operations(build));
  return {};
}

// A downloaded update is installed when the loop has ended; it takes effect
// at the next launch.
void on_run_event(Desktop& desktop, webview::RunEvent& event) {
  if (event.kind() != webview::RunEventKind::Exit) {
    return;
  }
  const auto version = desktop.updates.version();
  if (!version) {
    return;
  }
  desktop.write_log("app updates: installing " + shell::log_value(*version) + " on quit");
  if (auto installed = desktop.updates.install(); !installed) {
    desktop.write_log("couldn't install the update: " + shell::log_value(installed.error()));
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

void on_window_event(Context& context, webview::Window& window, webview::WindowEvent& event) {
  if (event.kind() == webview::WindowEventKind::CloseRequested &&
      !close_requested(context, window)) {
    event.prevent_close();
  }
}

int run(std::span<const std::string> args, const BuildSettings& settings) {
  // 1. The site's address.
  auto site = Site::create(settings.site_url);
  if (!site) {
    std::fprintf(stderr, "Vantorine can't start: %s\n", site.error().c_str());
    return 1;
  }

  // 3. The built-in configuration.
  auto config = assemble_configuration(settings);
  if (!config) {
    std::fprintf(stderr, "the generated configuration failed during creation: %s\n",
                 config.error().c_str());
    return 101;
  }
  Program program{.args = args,
                  .site = std::move(*site),
                  .config = std::move(*config),
                  .build = settings,
                  .runtime = nullptr,
                  .desktop = std::nullopt,
                  .context = std::nullopt};

  // 2. The services, in their order: the single-instance service, the
  //    URL-scheme service, the window-state keeper, the browser opener (no
  //    page script of its own: pages get no link-click handler) and the
  //    updater. The opener is a plain function here; the others join as they
  //    are built. Then the command handler, setup and the window events.
  webview::AppBuilder builder;
  builder.identifier(program.config.identity.identifier);
  auto single_instance = std::make_unique<platform::single_instance::Service>(
      platform::single_instance::Service::Settings{
          .identifier = program.config.identity.identifier,
          .arguments = std::vector<std::string>(args.begin(), args.end()),
          // A later launch has handed its command line over: its work is
          // done, and nothing the GUI libraries set up needs tearing down.
          .on_handed_off = [] { std::_Exit(0); },
      });
  auto url_scheme = std::make_unique<platform::url_scheme::Service>();
  program.single_instance = single_instance.get();
  program.url_scheme = url_scheme.get();
  builder.service(std::move(single_instance));
  builder.service(std::move(url_scheme));
  builder.service(
      std::make_unique<platform::window_state::Keeper>(platform::window_state::state_file(
          program.config.identity.identifier, platform::window_state::user_directories())));
  builder.builtin_page({.path = std::string(start_page),
                        .content = std::string(embedded::start_page()),
                        .mime_type = "text/html"});
  for (auto& signature : bridge::command_signatures()) {
    builder.command(std::move(signature));
  }
  // Commands come only from windows, which setup opens after it made the context.
  builder.on_command([&program](webview::Invocation& invocation) {
    if (program.context) {
      bridge::on_command(*program.context, invocation);
    }
  });
  builder.on_setup([&program](webview::App& app) { return program.setup(app); });
  builder.on_window_event([&program](webview::Window& window, webview::WindowEvent& event) {
    if (program.context) {
      on_window_event(*program.context, window, event);
    }
  });

  // 4. The application.
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "Vantorine couldn't start: %s\n", app.error().c_str());
    return 101;
  }

  // 5. The event loop.
  const auto status = (*app)->run([&program](webview::App&, webview::RunEvent& event) {
    if (program.desktop) {
      on_run_event(*program.desktop, event);
    }
  });
  if (program.runtime) {
    program.runtime->stop();
  }
  if (!status) {
    platform::fatal("Vantorine couldn't set up: " + status.error());
  }
  return *status;
}

} // namespace vantorine
