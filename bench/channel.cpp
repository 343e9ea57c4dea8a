// What the command channel costs a page: the round trip of a trivial page
// command, `window.vantorineApp.window.isMaximized()`, through the relay, the
// channel's checks and the bridge's dispatch, beside the engine's bare round
// trip (a script message handler in the page's world that replies at once),
// in the same program and the same run, turn by turn; then a burst of
// concurrent calls of each. Needs a display:
//   tests/support/with-display build/bench/channel_bench [--rounds N] [--burst N]
// Depends on GTK and WebKitGTK for the bare web view.
#include "http_server.h"
#include "platform/runtime/runtime.h"
#include "platform/webview/app.h"
#include "src/bridge.h"
#include "src/desktop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace webview = platform::webview;
using nlohmann::json;

struct Options {
  int rounds = 5;
  int batches = 21;
  int batch_size = 100;
  int burst = 10000;
};

bool spin_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const guint tick = g_timeout_add(
      5, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

// Runs `script` in `view` and waits for its value as JSON.
std::optional<json> evaluate(WebKitWebView* view, const std::string& script) {
  struct Slot {
    bool done = false;
    std::optional<json> value;
  } slot;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& slot = *static_cast<Slot*>(data);
        slot.done = true;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                         result, nullptr)) {
          if (char* text = jsc_value_to_json(value, 0)) {
            slot.value = json::parse(text, nullptr, false);
            g_free(text);
          }
          g_object_unref(value);
        }
      },
      &slot);
  spin_until([&] { return slot.done; }, std::chrono::seconds(30));
  return slot.value;
}

std::optional<json> evaluate(webview::Window& window, const std::string& script) {
  std::optional<std::optional<json>> slot;
  window.evaluate_script(script, [&slot](webview::ScriptResult result) {
    slot.emplace(result ? std::optional<json>(*result) : std::nullopt);
  });
  spin_until([&] { return slot.has_value(); }, std::chrono::seconds(30));
  return slot ? *slot : std::nullopt;
}

// Starts one measurement in a page and waits for its figures.
template <class View>
std::optional<json> measure(View& view, const char* kind, const Options& options) {
  const std::string start =
      "window.__run('" + std::string(kind) + "', " + std::to_string(options.batches) + ", " +
      std::to_string(options.batch_size) + ", " + std::to_string(options.burst) + "); null";
  if (!evaluate(view, start)) {
    return std::nullopt;
  }
  std::optional<json> result;
  spin_until(
      [&] {
        result = evaluate(view, "window.__result || null");
        return result && !result->is_null();
      },
      std::chrono::seconds(300));
  if (!result || result->is_null() || result->contains("error")) {
    std::fprintf(stderr, "%s: %s\n", kind, result ? result->dump().c_str() : "no result");
    return std::nullopt;
  }
  return result;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

void on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer) {
  webkit_script_message_reply_return_value(reply, value);
}

// A plain web view whose page world has the handler "bare", which answers at once.
WebKitWebView* bare_view(const std::string& page) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_bare_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, page.c_str());
  return view;
}

int run_bench(webview::App& app, vantorine::Context& context, const std::string& origin,
              const Options& options) {
  if (auto granted = app.add_capability(vantorine::bridge::site_capability(context.desktop.site));
      !granted) {
    std::fprintf(stderr, "%s\n", granted.error().c_str());
    return 1;
  }
  const std::string page = origin + "/channel.html";
  webview::WindowSettings settings;
  settings.label = "main";
  settings.url = page;
  settings.title = "channel";
  settings.initialization_scripts = {vantorine::bridge::script(context.desktop.site, "0.1.0")};
  auto window = app.create_window(settings);
  if (!window) {
    std::fprintf(stderr, "%s\n", window.error().c_str());
    return 1;
  }
  WebKitWebView* bare = bare_view(page);
  const std::string ready =
      "typeof window.__run === 'function' && document.readyState === 'complete'";
  if (!spin_until([&] { return evaluate(**window, ready) == json(true); },
                  std::chrono::seconds(30)) ||
      !spin_until([&] { return evaluate(bare, ready) == json(true); }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "the pages did not load\n");
    return 1;
  }
  std::vector<double> bare_call, ours_call, bare_burst, ours_burst, call_ratio, burst_ratio;
  for (int round = 0; round < options.rounds; ++round) {
    const auto plain = measure(bare, "bare", options);
    const auto ours = measure(**window, "ours", options);
    if (!plain || !ours) {
      return 1;
    }
    bare_call.push_back((*plain)["call"].get<double>());
    ours_call.push_back((*ours)["call"].get<double>());
    bare_burst.push_back((*plain)["burst"].get<double>());
    ours_burst.push_back((*ours)["burst"].get<double>());
    call_ratio.push_back(ours_call.back() / bare_call.back());
    burst_ratio.push_back(ours_burst.back() / bare_burst.back());
    std::printf(
        "round %d: call %.3f ms vs bare %.3f ms (%.2fx); burst of %d %.0f ms vs bare %.0f ms "
        "(%.2fx)\n",
        round + 1, ours_call.back(), bare_call.back(), call_ratio.back(), options.burst,
        ours_burst.back(), bare_burst.back(), burst_ratio.back());
  }
  std::printf("median of %d rounds: sequential call %.3f ms, bare %.3f ms, ratio %.2fx (goal <= "
              "1.10x)\n",
              options.rounds, median(ours_call), median(bare_call), median(call_ratio));
  std::printf("median of %d rounds: burst of %d calls %.0f ms, bare %.0f ms, ratio %.2fx (goal <= "
              "1.50x)\n",
              options.rounds, options.burst, median(ours_burst), median(bare_burst),
              median(burst_ratio));
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0 && value > 0) {
      options.rounds = value;
    } else if (std::strcmp(argv[i], "--burst") == 0 && value > 0) {
      options.burst = value;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--burst N]\n", argv[0]);
      return 2;
    }
  }
  platform::webview::test_support::HttpServer server(CHANNEL_BENCH_PAGES);
  auto site = vantorine::Site::create(server.origin());
  auto config = vantorine::Config::assemble(vantorine::BuildSettings::configured());
  if (!site || !config) {
    std::fprintf(stderr, "can't set up the site\n");
    return 1;
  }
  std::optional<vantorine::Desktop> desktop;
  std::unique_ptr<platform::runtime::Runtime> runtime;
  std::optional<vantorine::Context> context;
  int status = 1;

  webview::AppBuilder builder;
  builder.website_data(webview::WebsiteData::Ephemeral);
  for (auto& signature : vantorine::bridge::command_signatures()) {
    builder.command(std::move(signature));
  }
  builder.on_command([&context](webview::Invocation& invocation) {
    vantorine::bridge::on_command(*context, invocation);
  });
  builder.on_setup([&](webview::App& app) -> std::expected<void, std::string> {
    auto created = platform::runtime::Runtime::create(app.main_poster());
    if (!created) {
      return std::unexpected(created.error());
    }
    runtime = std::move(*created);
    desktop.emplace(*site, std::nullopt);
    context.emplace(vantorine::Context{app, *runtime, *desktop, *config});
    status = run_bench(app, *context, server.origin(), options);
    app.exit(status);
    return {};
  });
  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  (void)(*app)->run();
  runtime->stop();
  return status;
}
