// The shell with real windows, under Xvfb and openbox (tests/support/with-display).
// Each test runs one application; its body runs as the setup callback and
// drives the main loop itself until what it waits for has happened.
#include "http_server.h"
#include "platform/webview/app.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace platform::webview {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Done = std::expected<void, std::string>;
// Result<T> matches the value-or-error-text returns of App and Window, as compared in the tests
// below.
template <class T> using Result = std::expected<T, std::string>;

// Runs the main loop until `done` holds; false when `timeout` passes first.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  // The deadline is fixed before the first check, so a slow done() counts against the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop now and then, so the deadline is seen without events.
  const guint tick = g_timeout_add(
      10, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  // Checked once before the loop, so a condition that already holds returns without running the
  // main loop at all.
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    // Blocks until some source is ready. The 10 ms tick caps the wait, so the deadline is checked
    // that often even when nothing else happens.
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  // Removed on every path out, so ticks from earlier waits do not keep waking later loops.
  g_source_remove(tick);
  return met;
}

// Runs the main loop for `span` and tells whether `held` held all along;
// only for checks that nothing more happens.
bool holds_for(const std::function<bool()>& held, std::chrono::milliseconds span) {
  // Inverted: it succeeds only when held never turns false for the whole span. So on success it
  // always spends the full span, for example 1500 ms in the toggle-maximize test.
  return !spin_until([&] { return !held(); }, span);
}

ScriptResult evaluate(Window& window, const std::string& script) {
  // Shared with the callback, so an answer that arrives after a timeout writes into memory that
  // still lives rather than into this returned frame.
  auto result = std::make_shared<std::optional<ScriptResult>>();
  window.evaluate_script(script, [result](ScriptResult outcome) { *result = std::move(outcome); });
  // A nested main loop: other callbacks, window events included, run while it waits.
  if (!spin_until([&] { return result->has_value(); })) {
    return std::unexpected("no result in time");
  }
  // Unwraps the optional and returns the ScriptResult, value or error, as it came.
  return **result;
}

// Waits until `condition`, a script, is true in the page.
bool page_holds(Window& window, const std::string& condition) {
  return spin_until([&] {
    // The condition is wrapped in !!( ) so any truthy page value compares equal to JSON true; a
    // script error or a timeout counts as not yet. Each poll is a full evaluate with its own wait,
    // inside the outer 20 s deadline.
    auto result = evaluate(window, "!!(" + condition + ")");
    return result && *result == json(true);
  });
}

// Waits until the page at `url` has loaded (not the empty document that a
// new web view starts with).
bool page_loaded(Window& window, const std::string& url) {
  // json(url).dump() gives a quoted and escaped JavaScript string literal. The readyState check
  // rules out the moment when the new URL is set but the page is still loading.
  return page_holds(window, "location.href === " + json(url).dump() +
                                " && document.readyState === 'complete'");
}

// Calls the command channel from the page: {"ok": true, "value": …} or
// {"ok": false, "error": …}.
json call_from_page(Window& window, const std::string& call) {
  // A counter shared by every test in the process gives each call its own key in window.__calls,
  // so no answer can be mistaken for another call's.
  static int calls = 0;
  const auto key = "'call-" + std::to_string(++calls) + "'";
  // The script only starts the call and returns null, because evaluate waits for a JSON result,
  // not a promise. The outcome is stored under the key and polled below. Running the call inside
  // then() turns a synchronous throw into a rejection. undefined becomes null, and a non-string
  // error gets the prefix "thrown:".
  auto started = evaluate(
      window, "window.__calls = window.__calls || {}; Promise.resolve().then(() => " + call +
                  ").then(v => { window.__calls[" + key +
                  "] = {ok: true, value: v === undefined ? null : v}; }, e => { window.__calls[" +
                  key +
                  "] = {ok: false, error: typeof e === 'string' ? e : 'thrown: ' + e}; }); null");
  if (!started) {
    // The started key fits neither resolved() nor rejected(), so a failure to start shows up in
    // the compared outcome.
    return {{"started", started.error()}};
  }
  json outcome;
  // The result of the wait is ignored: on a timeout, outcome stays null, which no expected outcome
  // equals.
  spin_until([&] {
    auto result = evaluate(window, "window.__calls[" + key + "] || null");
    if (result && !result->is_null()) {
      outcome = *result;
      return true;
    }
    return false;
  });
  return outcome;
}

// resolved and rejected build the two shapes that call_from_page stores.
json resolved(json value) {
  return {{"ok", true}, {"value", std::move(value)}};
}
json rejected(const std::string& error) {
  return {{"ok", false}, {"error", error}};
}

void xdotool(const std::string& arguments) {
  // std::system returns 0 only when the shell and xdotool succeed. A failed assertion here returns
  // from this helper only, so the test body carries on.
  ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
}

std::string invoke(const std::string& command, const std::string& arguments = "") {
  // invoke("add", "{a: 2}") gives the invoke function's name applied to "add" and {a: 2}; with no
  // arguments, only the command is passed. The command is quoted without escaping, so it must not
  // contain a double quote.
  return std::string(invoke_function) + "(\"" + command + "\"" +
         (arguments.empty() ? "" : ", " + arguments) + ")";
}

class ShellTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    // Two servers over one folder give the same pages at two origins, for cross-origin frames and
    // navigations. Both live for the whole suite.
    site_ = std::make_unique<test_support::HttpServer>(WEBVIEW_TEST_PAGES);
    other_ = std::make_unique<test_support::HttpServer>(WEBVIEW_TEST_PAGES);
  }
  static void TearDownTestSuite() {
    site_.reset();
    other_.reset();
  }

  static std::string site(const std::string& path) { return site_->origin() + path; }
  static std::string other(const std::string& path) { return other_->origin() + path; }

  // Only the label, URL and a fixed title are set. Size and placement keep their defaults, which
  // the window tests show to be 800 by 600 at scale one.
  static WindowSettings settings(std::string label, std::string url) {
    WindowSettings settings;
    settings.label = std::move(label);
    settings.url = std::move(url);
    settings.title = "test";
    return settings;
  }

  // The commands of these tests, answered by `on_command`, and a capability
  // for the site's pages and the built-in pages in the window "main".
  static AppBuilder builder() {
    AppBuilder builder;
    builder.website_data(WebsiteData::Ephemeral);
    // All eight commands are declared. Only echo and add declare arguments, so the others accept
    // any object unchecked.
    for (const auto& name :
         {"echo", "add", "later", "silent", "refuse", "denied", "ungranted", "throws"}) {
      CommandSignature declared{name, {}};
      if (declared.name == "echo") {
        // Declared without a presence, text still acts as required: the channel test expects a
        // call without text to be refused.
        declared.arguments = {{"text", ArgumentType::String}};
      } else if (declared.name == "add") {
        declared.arguments = {{"a", ArgumentType::Number}, {"b", ArgumentType::Number}};
      }
      builder.command(declared);
    }
    return builder;
  }

  static Capability site_capability(std::vector<std::string> extra_permissions = {}) {
    // Only the window labelled main is covered, so the popup window in the grant test is refused.
    // denied gets both allow and deny, and the deny wins. ungranted gets neither, and the
    // channel's own window commands are not granted.
    Capability capability{"site",
                          BuiltinPages::Included,
                          {site("/*")},
                          {"main"},
                          {"allow-echo", "allow-add", "allow-later", "allow-silent", "allow-refuse",
                           "allow-denied", "deny-denied", "allow-throws"}};
    for (auto& permission : extra_permissions) {
      capability.permissions.push_back(std::move(permission));
    }
    return capability;
  }

  // What the test commands were sent, in order ("echo" texts).
  std::vector<std::string> echoed_;

  CommandHandler on_command() {
    // Handles the test commands. denied, ungranted and undeclared names never get here, because
    // the channel refuses them first.
    return [this](Invocation& call) {
      if (call.command == "echo") {
        // get<std::string> cannot throw here, because the channel has already checked that text is
        // a string.
        const auto text = call.arguments["text"].get<std::string>();
        echoed_.push_back(text);
        // The window's label shows which window the call came through.
        call.responder.resolve({{"text", text}, {"window", call.window->label()}});
      } else if (call.command == "add") {
        call.responder.resolve(call.arguments["a"].get<double>() +
                               call.arguments["b"].get<double>());
      } else if (call.command == "later") {
        // The responder is moved out of the call into a detached thread, so the answer comes from
        // another thread. Left in the call, it would be rejected as unanswered, as the silent
        // command shows.
        std::thread([responder = std::move(call.responder)]() mutable {
          responder.resolve("late");
        }).detach();
      } else if (call.command == "silent") {
        // Drops the responder unanswered.
      } else if (call.command == "throws") {
        // The channel turns this into the rejection "command throws failed: boom".
        throw std::runtime_error("boom");
      } else {
        // refuse, and anything the permissions would otherwise stop, is rejected by the handler
        // itself.
        call.responder.reject("refused");
      }
    };
  }

  // Builds and runs the application with `body` as its setup.
  std::expected<int, std::string> run(AppBuilder builder, std::function<void(App&)> body,
                                      RunEventHandler on_run_event = {}) {
    // app.exit(0) runs after body returns, even when an ASSERT inside body returned early. So a
    // failing body still ends the loop instead of hanging the run.
    builder.on_setup([body = std::move(body)](App& app) -> std::expected<void, std::string> {
      body(app);
      app.exit(0);
      return {};
    });
    auto app = builder.build();
    if (!app) {
      // ADD_FAILURE rather than ASSERT, because this function returns a value. The error is also
      // returned, so the caller's check against 0 fails too.
      ADD_FAILURE() << app.error();
      return std::unexpected(app.error());
    }
    // Blocks in the main loop until exit; the setup, and so the body, runs inside it.
    return (*app)->run(std::move(on_run_event));
  }

  static std::unique_ptr<test_support::HttpServer> site_;
  static std::unique_ptr<test_support::HttpServer> other_;
};

std::unique_ptr<test_support::HttpServer> ShellTest::site_;
std::unique_ptr<test_support::HttpServer> ShellTest::other_;

TEST_F(ShellTest, InitializationScriptsRunInTheTopFrameBeforeThePage) {
  auto ran = run(builder(), [&](App& app) {
    // The other query gives index.html a second frame from the other origin, next to its
    // same-origin frame. The page's frames report into window.__frames.
    auto window_settings = settings("main", site("/index.html?other=" + other("")));
    window_settings.initialization_scripts = {"window.__order = ['first'];",
                                              "window.__order.push('second');"};
    auto window = app.create_window(window_settings);
    ASSERT_TRUE(window) << window.error();
    // Both frames have reported, so the page and its frames have run their scripts.
    ASSERT_TRUE(page_holds(**window, "window.__frames && window.__frames.length === 2"));
    // The two initialization scripts run in the given order, and before the page's own script,
    // which adds page.
    EXPECT_EQ(evaluate(**window, "window.__order"), json({"first", "second", "page"}));
    auto frames = evaluate(**window, "window.__frames");
    ASSERT_TRUE(frames);
    for (const auto& frame : *frames) {
      // initRan is false in every frame: the scripts ran in the top frame only.
      EXPECT_FALSE(frame["initRan"].get<bool>()) << frame;
    }
  });
  EXPECT_EQ(ran, 0);
}

struct ChannelCase {
  std::string name;
  std::string call;
  json outcome;
};

TEST_F(ShellTest, CommandChannelChecksEveryCallBeforeItsHandler) {
  auto app_builder = builder();
  app_builder.on_command(on_command());
  auto ran = run(std::move(app_builder), [&](App& app) {
    ASSERT_TRUE(app.add_capability(site_capability()));
    auto window = app.create_window(settings("main", site("/second.html")));
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(page_loaded(**window, site("/second.html")));
    // Rejections name the page's full URL.
    const auto page = site("/second.html");
    // The cases run in order in one page, each awaited before the next, so the later ones also
    // show that the channel survived the bad ones before them. TooLargeToSend sends 2 * 1024 *
    // 1024 letters, twice the 1 MiB limit, and TooDeepToRead nests 200 levels against 128. NoId
    // bypasses the invoke function and waits for the answer event whose id is null.
    const ChannelCase cases[] = {
        {"Allowed", invoke("echo", "{text: 'hi'}"), resolved({{"text", "hi"}, {"window", "main"}})},
        {"Numbers", invoke("add", "{a: 2, b: 3.5}"), resolved(5.5)},
        {"MissingArgument", invoke("echo"), rejected("command echo needs the argument text")},
        {"MistypedArgument", invoke("echo", "{text: 5}"),
         rejected("command echo needs text as a string, not a number")},
        {"ArgumentsNotAnObject", invoke("echo", "'hi'"),
         rejected("the arguments of echo must be an object, not a string")},
        {"UnknownCommand", invoke("nope"), rejected("unknown command nope")},
        {"HandlerRefuses", invoke("refuse"), rejected("refused")},
        {"Denied", invoke("denied"), rejected("command denied is denied on " + page)},
        {"NotGranted", invoke("ungranted"),
         rejected("command ungranted is not allowed on " + page)},
        {"ChannelCommandNotGranted", invoke("channel:window:toggle_maximize"),
         rejected("command channel:window:toggle_maximize is not allowed on " + page)},
        {"AnsweredFromAnotherThread", invoke("later"), resolved("late")},
        {"NeverAnswered", invoke("silent"), rejected("command silent gave no answer")},
        {"HandlerThrows", invoke("throws"), rejected("command throws failed: boom")},
        // Calls that can't be read are answered all the same.
        {"TooDeepToRead", invoke("echo", "{text: JSON.parse('['.repeat(200) + ']'.repeat(200))}"),
         rejected("the request could not be read: its arguments are not readable: it nests "
                  "deeper than 128 levels")},
        {"TooLargeToSend", invoke("echo", "{text: 'x'.repeat(2 * 1024 * 1024)}"),
         rejected("the request is larger than 1 MiB")},
        {"NotSerializable", invoke("echo", "{text: 1n}"),
         rejected("the arguments of the call can't be sent: JSON.stringify cannot serialize "
                  "BigInt.")},
        {"LoneSurrogate", invoke("echo", "{text: 'a\\ud83d'}"),
         resolved({{"text", "a\xEF\xBF\xBD"}, {"window", "main"}})},
        // Sent past the invoke function with no id: answered with none.
        {"NoId",
         "new Promise((resolve) => {"
         "  window.addEventListener('channel:answer', (event) => {"
         "    const answer = JSON.parse(event.detail);"
         "    if (answer.id === null) resolve(answer.error);"
         "  });"
         "  window.dispatchEvent(new CustomEvent('channel:invoke', {detail: '[[[[['}));"
         "})",
         resolved("the request could not be read: it names no call")},
        {"StillAnswering", invoke("echo", "{text: 'after'}"),
         resolved({{"text", "after"}, {"window", "main"}})},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // An outcome that carries started, or that stays null after a timeout, fails this
      // comparison.
      EXPECT_EQ(call_from_page(**window, c.call), c.outcome);
    }
    // Only the three echo calls that passed every check reached the handler, the lone surrogate
    // already replaced. The refused echo calls never did.
    EXPECT_EQ(echoed_, (std::vector<std::string>{"hi", "a\xEF\xBF\xBD", "after"}));
  });
  EXPECT_EQ(ran, 0);
}

TEST_F(ShellTest, CommandChannelIsOnlyForTheGrantedPagesAndWindows) {
  auto app_builder = builder();
  app_builder.on_command(on_command());
  auto ran = run(std::move(app_builder), [&](App& app) {
    ASSERT_TRUE(app.add_capability(site_capability()));
    auto window = app.create_window(settings("main", site("/index.html?other=" + other(""))));
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(page_holds(**window, "window.__frames && window.__frames.length === 2"));
    auto frames = evaluate(**window, "window.__frames");
    ASSERT_TRUE(frames);
    // No frame has the invoke function or the handler in its own window. The frame of the other
    // origin gets SecurityError both when it calls the top page's invoke and when it dispatches an
    // event on the top page.
    for (const auto& frame : *frames) {
      SCOPED_TRACE(frame.dump());
      EXPECT_FALSE(frame["hasInvoke"].get<bool>());
      EXPECT_FALSE(frame["hasHandler"].get<bool>());
      if (frame["origin"] == other_->origin()) {
        EXPECT_EQ(frame["topInvoke"], "SecurityError");
        EXPECT_EQ(frame["dispatchOnTop"], "SecurityError");
      }
    }
    // A same-origin frame may reach the top page's channel, as the top page's
    // scripts could for it; a frame of another origin reaches nothing.
    EXPECT_TRUE(spin_until([&] { return !echoed_.empty(); }));
    // Exactly one call reached the handler: the one made by the same-origin frame, which puts its
    // origin in the text.
    EXPECT_EQ(echoed_, std::vector<std::string>{"frame of " + site_->origin()});

    // The same window showing another origin's page.
    ASSERT_TRUE(evaluate(**window, "location.href = '" + other("/second.html") + "'; null"));
    ASSERT_TRUE(page_holds(**window, "location.origin === '" + other_->origin() +
                                         "' && document.readyState === 'complete'"));
    // The capability lists only site URLs, so the same command on the other origin is not allowed,
    // even in window main.
    EXPECT_EQ(call_from_page(**window, invoke("echo", "{text: 'x'}")),
              rejected("command echo is not allowed on " + other("/second.html")));

    // A site page in a window that the capability does not cover.
    auto popup = app.create_window(settings("popup", site("/second.html")));
    ASSERT_TRUE(popup) << popup.error();
    ASSERT_TRUE(page_loaded(**popup, site("/second.html")));
    // The URL matches, but the window label popup is not in the capability's list.
    EXPECT_EQ(call_from_page(**popup, invoke("echo", "{text: 'x'}")),
              rejected("command echo is not allowed on " + site("/second.html")));
    // Neither refused call reached the handler.
    EXPECT_EQ(echoed_.size(), 1u);
  });
  EXPECT_EQ(ran, 0);
}

TEST_F(ShellTest, BuiltinPagesAreServedFromMemory) {
  auto app_builder = builder();
  app_builder.on_command(on_command());
  // Reports through the channel, then probes the site and replaces itself.
  app_builder.builtin_page({"/start.html", R"(<!doctype html><meta charset="utf-8"><script>
    const report = {secure: window.isSecureContext, origin: location.origin};
    fetch("/missing.js")
      .then(() => "found", () => "failed")
      .then((missing) => window.__channel.invoke("echo", {text: JSON.stringify({...report, missing})}))
      .then(() => fetch(window.__target, {mode: "no-cors", cache: "no-store"}))
      .then(() => location.replace(window.__target));
    </script>)",
                            ""});
  auto ran = run(std::move(app_builder), [&](App& app) {
    ASSERT_TRUE(app.add_capability(site_capability()));
    auto window_settings = settings("main", builtin_page_url("start.html"));
    // The built-in page's text is fixed when the app is built, so the target URL comes in through
    // an initialization script.
    window_settings.initialization_scripts = {"window.__target = '" + site("/second.html") + "';"};
    auto window = app.create_window(window_settings);
    ASSERT_TRUE(window) << window.error();
    // Waiting for the site page shows that the fetch and the replace ran after the report.
    ASSERT_TRUE(page_holds(**window, "location.href === '" + site("/second.html") +
                                         "' && document.readyState === 'complete'"));
    ASSERT_EQ(echoed_.size(), 1u);
    // The page is a secure context with the app origin, and /missing.js, which is not a built-in
    // page, could not be fetched.
    EXPECT_EQ(json::parse(echoed_[0]),
              json({{"secure", true}, {"origin", "app://localhost"}, {"missing", "failed"}}));
    // location.replace left no history entry for the built-in page.
    EXPECT_EQ(evaluate(**window, "history.length"), json(1));
  });
  EXPECT_EQ(ran, 0);
}

TEST_F(ShellTest, NavigationCallbackDecidesAndPageLoadsAreReported) {
  std::vector<NavigationRequest> asked;
  std::vector<std::pair<PageLoadEvent, std::string>> loads;
  auto ran = run(builder(), [&](App& app) {
    auto window_settings = settings("main", site("/index.html"));
    window_settings.on_navigation = [&](Window&, const NavigationRequest& request) {
      asked.push_back(request);
      // Denies any URL that contains blocked; everything else loads.
      return request.url.find("blocked") == std::string::npos ? Navigation::Allow
                                                              : Navigation::Deny;
    };
    window_settings.on_page_load = [&](Window&, const PageLoad& load) {
      loads.emplace_back(load.event, load.url);
    };
    auto window = app.create_window(window_settings);
    ASSERT_TRUE(window) << window.error();
    // Without the other query, index.html has only its same-origin frame.
    ASSERT_TRUE(page_holds(**window, "window.__frames && window.__frames.length === 1"));
    ASSERT_TRUE(evaluate(**window, "location.href = '/blocked.html'; null"));
    // The denied navigation is still reported to the callback, which is what refuses it.
    ASSERT_TRUE(
        spin_until([&] { return !asked.empty() && asked.back().url == site("/blocked.html"); }));
    ASSERT_TRUE(evaluate(**window, "location.href = '/second.html'; null"));
    // Waiting for second.html to finish also means that every earlier load event has arrived.
    ASSERT_TRUE(spin_until([&] {
      return !loads.empty() &&
             loads.back() == std::pair{PageLoadEvent::Finished, site("/second.html")};
    }));
  });
  EXPECT_EQ(ran, 0);
  // The refused page never started to load; the frame's own load was asked
  // about too, without a user's gesture; the script's navigations count as gestures.
  const std::vector<std::pair<PageLoadEvent, std::string>> expected_loads = {
      {PageLoadEvent::Started, site("/index.html")},
      {PageLoadEvent::Finished, site("/index.html")},
      {PageLoadEvent::Started, site("/second.html")},
      {PageLoadEvent::Finished, site("/second.html")}};
  EXPECT_EQ(loads, expected_loads);
  // Only the URL and gesture of each request are compared.
  std::vector<std::pair<std::string, Gesture>> asked_urls;
  for (const auto& request : asked) {
    asked_urls.emplace_back(request.url, request.gesture);
  }
  const std::vector<std::pair<std::string, Gesture>> expected_asked = {
      {site("/index.html"), Gesture::None},
      {site("/frame.html"), Gesture::None},
      {site("/blocked.html"), Gesture::User},
      {site("/second.html"), Gesture::User}};
  EXPECT_EQ(asked_urls, expected_asked);
}

TEST_F(ShellTest, NewWindowsAreRefusedAndReported) {
  std::vector<std::string> asked;
  auto ran = run(builder(), [&](App& app) {
    auto window_settings = settings("main", site("/index.html"));
    window_settings.on_new_window = [&](Window&, const NewWindowRequest& request) {
      // The callback only records the URL; the window is refused either way.
      asked.push_back(request.url);
    };
    auto window = app.create_window(window_settings);
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(page_loaded(**window, site("/index.html")));
    // The element with id blank opens /popup.html in a new window, as the expected list shows.
    ASSERT_TRUE(evaluate(**window, "document.getElementById('blank').click(); null"));
    ASSERT_TRUE(spin_until([&] { return asked.size() == 1; }));
    // A refused window.open returns null to the page.
    EXPECT_EQ(evaluate(**window, "String(window.open('/second.html?opened'))"), json("null"));
    ASSERT_TRUE(spin_until([&] { return asked.size() == 2; }));
    // Neither request created a window.
    EXPECT_EQ(app.windows().size(), 1u);
  });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(asked, (std::vector<std::string>{site("/popup.html"), site("/second.html?opened")}));
}

struct ScriptCase {
  std::string name;
  std::string script;
  ScriptResult outcome; // for errors, a part of the text
};

TEST_F(ShellTest, EvaluateScriptReportsWhetherThePageRanIt) {
  // Values that JSON cannot hold, such as undefined and a DOM node, come back as null. SideEffect
  // yields dispatchEvent's true. Errors are matched by a fragment after the fixed prefix.
  const ScriptCase cases[] = {
      {"Number", "1 + 1", json(2)},
      {"Object", "({a: 'x', b: [true]})", json({{"a", "x"}, {"b", {true}}})},
      {"Undefined", "undefined", json(nullptr)},
      {"ValueJsonCannotHold", "document.body", json(nullptr)},
      {"SideEffect", "document.title = 'changed'; window.dispatchEvent(new Event('x'))",
       json(true)},
      {"Throws", "throw new Error('boom')", std::unexpected("Error: boom")},
      {"SyntaxError", "this is not js(", std::unexpected("SyntaxError")},
  };
  auto ran = run(builder(), [&](App& app) {
    auto window = app.create_window(settings("main", site("/second.html")));
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(page_loaded(**window, site("/second.html")));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto outcome = evaluate(**window, c.script);
      // Success or failure must match first, printing whichever came, before the value or the text
      // is compared.
      ASSERT_EQ(outcome.has_value(), c.outcome.has_value())
          << (outcome ? outcome->dump() : outcome.error());
      if (c.outcome) {
        EXPECT_EQ(*outcome, *c.outcome);
      } else {
        EXPECT_TRUE(outcome.error().starts_with("the script failed: ")) << outcome.error();
        EXPECT_NE(outcome.error().find(c.outcome.error()), std::string::npos) << outcome.error();
      }
    }
    // The title change made by an earlier case is still there, because all the cases ran in one
    // page.
    EXPECT_EQ(evaluate(**window, "document.title"), json("changed"));
    ASSERT_TRUE((*window)->destroy());
    // The Window object outlives destroy, because *window is still held here, and every later call
    // on it reports that the window is gone.
    EXPECT_EQ(evaluate(**window, "1"), ScriptResult(std::unexpected("window main is gone")));
  });
  EXPECT_EQ(ran, 0);
}

TEST_F(ShellTest, CloseRequestsCanBePrevented) {
  std::vector<std::pair<std::string, WindowEventKind>> events;
  int requests = 0;
  auto app_builder = builder();
  app_builder.on_window_event([&](Window& window, WindowEvent& event) {
    if (event.kind() != WindowEventKind::CloseRequested &&
        event.kind() != WindowEventKind::Destroyed) {
      return;
    }
    events.emplace_back(window.label(), event.kind());
    // Every odd-numbered request is prevented: the first and third are held, and the second and
    // fourth are let through.
    if (event.kind() == WindowEventKind::CloseRequested && ++requests % 2 == 1) {
      event.prevent_close();
    }
    if (event.kind() == WindowEventKind::Destroyed) {
      // Still there to be asked about while it goes.
      EXPECT_TRUE(window.inner_size());
    }
  });
  auto ran = run(std::move(app_builder), [&](App& app) {
    auto first = app.create_window(settings("first", site("/second.html")));
    auto second = app.create_window(settings("second", site("/second.html")));
    ASSERT_TRUE(first && second);

    // close(), as a page command would: held once, then let through.
    ASSERT_TRUE((*first)->close());
    ASSERT_TRUE(spin_until([&] { return requests == 1; }));
    // A held close leaves the window registered under its label.
    EXPECT_EQ(app.window("first"), *first);
    ASSERT_TRUE((*first)->close());
    // The second request passes, and the window goes.
    ASSERT_TRUE(spin_until([&] { return (*first)->is_gone(); }));
    EXPECT_EQ(app.window("first"), nullptr);
    // Calls on a gone window fail, with the window's label in the error.
    EXPECT_EQ((*first)->hide(), Done(std::unexpected("window first is gone")));

    // The window manager's close (openbox: alt+F4 on the focused window).
    ASSERT_TRUE((*second)->focus());
    // Waits until the page has focus, so the key goes to this window.
    ASSERT_TRUE(page_holds(**second, "document.hasFocus()"));
    xdotool("key alt+F4");
    // requests counts across windows. Requests 1 and 2 were first's, so second's first alt+F4 is
    // request 3, which is odd and so is held.
    ASSERT_TRUE(spin_until([&] { return requests == 3; }));
    EXPECT_FALSE((*second)->is_gone());
    xdotool("key alt+F4");
    ASSERT_TRUE(spin_until([&] { return (*second)->is_gone(); }));
  });
  EXPECT_EQ(ran, 0);
  const std::vector<std::pair<std::string, WindowEventKind>> expected = {
      {"first", WindowEventKind::CloseRequested},  {"first", WindowEventKind::CloseRequested},
      {"first", WindowEventKind::Destroyed},       {"second", WindowEventKind::CloseRequested},
      {"second", WindowEventKind::CloseRequested}, {"second", WindowEventKind::Destroyed}};
  EXPECT_EQ(events, expected);
}

TEST_F(ShellTest, TheLoopEndsWhenTheLastWindowIsGoneUnlessPrevented) {
  std::vector<RunEventKind> events;
  int exit_code = -1;
  auto app_builder = builder();
  // Setup destroys its only window, so the loop starts with no window and at once asks to exit.
  app_builder.on_setup([&](App& app) -> std::expected<void, std::string> {
    auto window = app.create_window(settings("main", site("/second.html")));
    if (!window) {
      return std::unexpected(window.error());
    }
    return (*window)->destroy();
  });
  auto app = app_builder.build();
  ASSERT_TRUE(app) << app.error();
  auto ran = (*app)->run([&](App& running, RunEvent& event) {
    events.push_back(event.kind());
    // At this point events holds Ready and then this ExitRequested, so only the first request is
    // prevented.
    if (event.kind() == RunEventKind::ExitRequested && events.size() == 2) {
      // Keep running once, with a new window that then goes too.
      event.prevent_exit();
      auto window = running.create_window(settings("again", site("/second.html")));
      ASSERT_TRUE(window) << window.error();
      // Closing the new window ends it, since no window event handler holds the close. That raises
      // the second ExitRequested, which is let through.
      ASSERT_TRUE((*window)->close());
    }
    if (event.kind() == RunEventKind::Exit) {
      exit_code = event.exit_code();
    }
  });
  EXPECT_EQ(ran, 0);
  // Exit comes after the second ExitRequested and carries code 0.
  EXPECT_EQ(events, (std::vector<RunEventKind>{RunEventKind::Ready, RunEventKind::ExitRequested,
                                               RunEventKind::ExitRequested, RunEventKind::Exit}));
  EXPECT_EQ(exit_code, 0);
}

TEST_F(ShellTest, ExitEndsTheLoopWithItsCode) {
  std::vector<std::string> destroyed;
  auto app_builder = builder();
  app_builder.on_window_event([&](Window& window, WindowEvent& event) {
    if (event.kind() == WindowEventKind::Destroyed) {
      destroyed.push_back(window.label());
    }
  });
  app_builder.on_setup([&](App& app) -> std::expected<void, std::string> {
    EXPECT_TRUE(app.create_window(settings("a", site("/second.html"))));
    EXPECT_TRUE(app.create_window(settings("b", site("/second.html"))));
    // exit is called from another thread and that thread is joined, so the exit is asked for
    // before setup returns.
    std::thread([&app] { app.exit(3); }).join();
    return {};
  });
  auto app = app_builder.build();
  ASSERT_TRUE(app) << app.error();
  int exit_code = -1;
  auto ran = (*app)->run([&](App&, RunEvent& event) {
    // An explicit exit goes straight to Exit; no ExitRequested is raised.
    EXPECT_NE(event.kind(), RunEventKind::ExitRequested);
    if (event.kind() == RunEventKind::Exit) {
      exit_code = event.exit_code();
    }
  });
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(exit_code, 3);
  // Both windows are destroyed on exit, in the order they were made.
  EXPECT_EQ(destroyed, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ShellTest, AFailedSetupEndsTheRun) {
  bool ready = false;
  auto app_builder = builder();
  app_builder.on_setup([&](App& app) -> std::expected<void, std::string> {
    EXPECT_TRUE(app.create_window(settings("main", site("/second.html"))));
    // Returning an error from setup ends the run with that error instead of an exit code.
    return std::unexpected("no site");
  });
  auto app = app_builder.build();
  ASSERT_TRUE(app) << app.error();
  auto ran = (*app)->run(
      [&](App&, RunEvent& event) { ready = ready || event.kind() == RunEventKind::Ready; });
  EXPECT_EQ(ran, Result<int>(std::unexpected("no site")));
  // Ready is never raised after a failed setup.
  EXPECT_FALSE(ready);
  // The window that setup created has been torn down.
  EXPECT_TRUE((*app)->windows().empty());
}

TEST_F(ShellTest, WindowOperationsWithAWindowManager) {
  auto ran = run(builder(), [&](App& app) {
    auto created = app.create_window(settings("main", site("/second.html")));
    ASSERT_TRUE(created) << created.error();
    Window& window = **created;
    ASSERT_TRUE(page_loaded(window, site("/second.html")));
    EXPECT_EQ(window.url(), site("/second.html"));
    // Without GDK_SCALE the scale is 1, so the physical size equals the default 800 by 600.
    EXPECT_EQ(window.scale_factor(), 1.0);
    const auto normal = PhysicalSize{800, 600};
    EXPECT_EQ(window.inner_size(), normal);

    ASSERT_TRUE(window.hide());
    EXPECT_EQ(window.is_visible(), false);
    ASSERT_TRUE(window.show());
    EXPECT_EQ(window.is_visible(), true);

    ASSERT_TRUE(window.maximize());
    EXPECT_EQ(window.is_maximized(), true);
    // Maximized on the 1920-pixel-wide screen that monitors() reports, so the width passes 1500.
    EXPECT_TRUE(spin_until([&] { return window.inner_size()->width > 1500; }));
    ASSERT_TRUE(window.unmaximize());
    EXPECT_EQ(window.is_maximized(), false);
    // Unmaximizing restores the exact earlier size.
    EXPECT_TRUE(spin_until([&] { return window.inner_size() == normal; }));

    ASSERT_TRUE(window.minimize());
    // The minimized state is reported later, hence the wait. The hide and show results above are
    // visible at once.
    EXPECT_TRUE(spin_until([&] { return window.is_minimized() == true; }));
    ASSERT_TRUE(window.unminimize());
    EXPECT_TRUE(spin_until([&] { return window.is_minimized() == false; }));

    ASSERT_TRUE(window.move({120, 140}));
    EXPECT_TRUE(spin_until([&] { return window.outer_position() == PhysicalPosition{120, 140}; }));
    ASSERT_TRUE(window.resize({640, 480}));
    EXPECT_TRUE(spin_until([&] { return window.inner_size() == PhysicalSize{640, 480}; }));
    // A zero width is refused.
    EXPECT_FALSE(window.resize({0, 480}));

    Result<bool> from_thread;
    // Window calls made off the main thread are refused with an error rather than run.
    std::thread([&] { from_thread = window.is_visible(); }).join();
    EXPECT_EQ(from_thread,
              Result<bool>(std::unexpected("window main can only be used on the main thread")));
  });
  EXPECT_EQ(ran, 0);
}

TEST_F(ShellTest, WindowsArePlacedBeforeTheyShowAndTellTheirMoves) {
  std::vector<PhysicalPosition> moves;
  std::vector<PhysicalSize> sizes;
  std::optional<bool> visible_when_created;
  auto app_builder = builder();
  app_builder.on_window_event([&](Window& window, WindowEvent& event) {
    if (event.kind() == WindowEventKind::Created) {
      // Read at Created, before the window is first shown. value_or(true) turns a failed read into
      // a failure of the check below.
      visible_when_created = window.is_visible().value_or(true);
      // Placed during Created, so the window shows up at 100,120 and 640 by 480 instead of moving
      // there later.
      EXPECT_TRUE(window.move({100, 120}));
      EXPECT_TRUE(window.resize({640, 480}));
    } else if (event.kind() == WindowEventKind::Moved) {
      moves.push_back(event.position());
    } else if (event.kind() == WindowEventKind::Resized) {
      sizes.push_back(event.size());
    }
  });
  auto ran = run(std::move(app_builder), [&](App& app) {
    // The display has a single 1920 by 1080 monitor at the origin.
    EXPECT_EQ(app.monitors(),
              Result<std::vector<Monitor>>(std::vector<Monitor>{{{0, 0}, {1920, 1080}}}));
    auto created = app.create_window(settings("main", site("/second.html")));
    ASSERT_TRUE(created) << created.error();
    Window& window = **created;
    EXPECT_EQ(visible_when_created, false);
    ASSERT_TRUE(page_loaded(window, site("/second.html")));
    EXPECT_TRUE(spin_until([&] { return window.outer_position() == PhysicalPosition{100, 120}; }));
    EXPECT_EQ(window.inner_size(), (PhysicalSize{640, 480}));
    // Shown where it was placed: nothing moved.
    EXPECT_TRUE(moves.empty()) << moves.front().x << "," << moves.front().y;

    ASSERT_TRUE(window.move({300, 200}));
    EXPECT_TRUE(spin_until([&] { return !moves.empty(); }));
    // One move gives exactly one Moved event, carrying the new position.
    EXPECT_EQ(moves, (std::vector<PhysicalPosition>{PhysicalPosition{300, 200}}));
    ASSERT_TRUE(window.resize({800, 500}));
    EXPECT_TRUE(spin_until([&] {
      return !sizes.empty() && sizes.back() == PhysicalSize{800, 500};
    }));
    // The resize raised Resized but no Moved.
    EXPECT_EQ(moves.size(), 1u);
  });
  EXPECT_EQ(ran, 0);
}

TEST_F(ShellTest, ToggleMaximizeTwiceInARowRestoresTheWindow) {
  auto ran = run(builder(), [&](App& app) {
    // The grant covers every window and only site pages, and holds only the toggle permission.
    ASSERT_TRUE(app.add_capability({"toggle",
                                    BuiltinPages::Excluded,
                                    {site("/*")},
                                    {"*"},
                                    {std::string(allow_toggle_maximize)}}));
    auto created = app.create_window(settings("main", site("/second.html")));
    ASSERT_TRUE(created) << created.error();
    Window& window = **created;
    ASSERT_TRUE(page_loaded(window, site("/second.html")));
    // toggle_maximize_command is one of the channel's own commands, reached through the same
    // invoke function.
    const auto toggle = invoke(std::string(toggle_maximize_command));
    // The second toggle is sent as soon as the first resolves, and the chain as a whole resolves
    // to null.
    EXPECT_EQ(call_from_page(window, toggle + ".then(() => " + toggle + ")"), resolved(nullptr));
    // Nothing is left to happen: the window manager has both requests.
    EXPECT_TRUE(holds_for([&] { return window.is_maximized() == false; }, 1500ms));
    // Back to the default 800 by 600.
    EXPECT_EQ(window.inner_size(), (PhysicalSize{800, 600}));
  });
  EXPECT_EQ(ran, 0);
}

TEST_F(ShellTest, DragRegionMovesAndMaximizesTheWindow) {
  auto ran = run(builder(), [&](App& app) {
    ASSERT_TRUE(
        app.add_capability({"drag",
                            BuiltinPages::Excluded,
                            {site("/*")},
                            {"*"},
                            {std::string(allow_start_drag), std::string(allow_toggle_maximize)}}));
    auto created = app.create_window(settings("main", site("/drag.html")));
    ASSERT_TRUE(created) << created.error();
    Window& window = **created;
    ASSERT_TRUE(page_loaded(window, site("/drag.html")));
    // A known start point for the drag arithmetic below.
    ASSERT_TRUE(window.move({100, 100}));
    ASSERT_TRUE(spin_until([&] { return window.outer_position() == PhysicalPosition{100, 100}; }));

    // Press inside the region (below the title bar), move, let go.
    xdotool("mousemove 300 250 mousedown 1");
    // The page has counted the press, so the drag has begun before the pointer moves.
    ASSERT_TRUE(page_holds(window, "window.__presses === 1"));
    // Four steps of 40 right and 30 down end the pointer at 460,370, which is 160 by 120 from the
    // press.
    for (int step = 1; step <= 4; ++step) {
      xdotool("mousemove " + std::to_string(300 + 40 * step) + " " +
              std::to_string(250 + 30 * step));
    }
    xdotool("mouseup 1");
    EXPECT_TRUE(spin_until([&] {
      // 100,100 moved by 160,120 gives 260,220.
      return window.outer_position() == PhysicalPosition{260, 220};
    })) << window.outer_position()->x
        << "," << window.outer_position()->y;

    // A double click in the region maximizes the window.
    xdotool("mousemove 500 400 click --repeat 2 --delay 80 1");
    EXPECT_TRUE(spin_until([&] { return window.inner_size()->width > 1500; }));
    EXPECT_EQ(window.is_maximized(), true);
  });
  EXPECT_EQ(ran, 0);
}

TEST_F(ShellTest, PostedWorkRunsOnTheMainThreadWhileItsWindowLasts) {
  auto ran = run(builder(), [&](App& app) {
    auto window = app.create_window(settings("main", site("/second.html")));
    ASSERT_TRUE(window) << window.error();
    std::thread::id ran_on;
    std::vector<std::string> order;
    std::thread([&] {
      // post runs its work later on the main thread, so it can be called from any thread.
      app.post([&] { ran_on = std::this_thread::get_id(); });
      // With a weak_ptr, the work gets the Window only while the window still exists.
      app.post(std::weak_ptr<Window>(*window), [&](Window& w) { order.push_back(w.label()); });
    }).join();
    ASSERT_TRUE(spin_until([&] { return !order.empty(); }));
    // The work ran on the thread that runs the loop and this test body.
    EXPECT_EQ(ran_on, std::this_thread::get_id());

    ASSERT_TRUE((*window)->destroy());
    std::thread([&] {
      // Posted after destroy, so the window is gone and this work is dropped, while the plain post
      // after it still runs.
      app.post(std::weak_ptr<Window>(*window), [&](Window&) { order.push_back("gone"); });
      app.post([&] { order.push_back("after"); });
    }).join();
    ASSERT_TRUE(spin_until([&] { return order.size() >= 2; }));
    // gone never appears, and after follows main.
    EXPECT_EQ(order, (std::vector<std::string>{"main", "after"}));
  });
  EXPECT_EQ(ran, 0);
}

TEST_F(ShellTest, CreateWindowRejectsBadSettings) {
  auto ran = run(builder(), [&](App& app) {
    ASSERT_TRUE(app.create_window(settings("main", site("/second.html"))));
    // An empty label, a duplicate label and a text that is not a URL each get their own error, and
    // none of them adds a window.
    const std::pair<WindowSettings, std::string> cases[] = {
        {settings("", site("/")), "a window needs a label"},
        {settings("main", site("/")), "a window labelled main exists already"},
        {settings("other", "not a url"),
         "window other can't show \"not a url\": relative URL without a base"},
    };
    for (const auto& [bad, error] : cases) {
      auto created = app.create_window(bad);
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), error);
    }
    EXPECT_EQ(app.windows().size(), 1u);
    // shell_name and shell_version describe the web engine in use.
    EXPECT_EQ(app.shell_name(), "webkitgtk");
    // The running engine's version: major, minor and micro.
    const auto version = app.shell_version();
    // The version has exactly two dots and otherwise only digits.
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
    EXPECT_TRUE(std::all_of(version.begin(), version.end(), [](char c) {
      return c == '.' || (c >= '0' && c <= '9');
    })) << version;
  });
  EXPECT_EQ(ran, 0);
}

TEST_F(ShellTest, BuildRejectsInconsistentCommands) {
  auto app_builder = builder();
  // builder() already declares echo, so this second declaration makes build fail with the command
  // table's error.
  app_builder.command({"echo", {}});
  auto app = app_builder.build();
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "command echo is declared twice");
}

// Run with GDK_SCALE=2: sizes and places come in physical pixels.
TEST_F(ShellTest, PhysicalPixelsAtScaleTwo) {
  const char* scale = std::getenv("GDK_SCALE");
  if (!scale || std::string(scale) != "2") {
    // Skipped unless the run sets GDK_SCALE=2.
    GTEST_SKIP() << "needs GDK_SCALE=2";
  }
  auto ran = run(builder(), [&](App& app) {
    auto created = app.create_window(settings("main", site("/second.html")));
    ASSERT_TRUE(created) << created.error();
    Window& window = **created;
    EXPECT_EQ(window.scale_factor(), 2.0);
    // The default 800 by 600 doubles to 1600 by 1200 in physical pixels.
    EXPECT_TRUE(spin_until([&] { return window.inner_size() == PhysicalSize{1600, 1200}; }));
    // Moves and resizes take physical pixels too, so the same numbers come back.
    ASSERT_TRUE(window.move({200, 240}));
    EXPECT_TRUE(spin_until([&] { return window.outer_position() == PhysicalPosition{200, 240}; }));
    ASSERT_TRUE(window.resize({1000, 800}));
    EXPECT_TRUE(spin_until([&] { return window.inner_size() == PhysicalSize{1000, 800}; }));
  });
  EXPECT_EQ(ran, 0);
}

} // namespace
} // namespace platform::webview
