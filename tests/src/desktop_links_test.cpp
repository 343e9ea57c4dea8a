// Where links lead: later launches, the system's links and the routing of
// each link, against an application held in memory.
#include "platform/runtime/runtime.h"
#include "platform/url_scheme/url_scheme.h"
#include "src/config.h"
#include "src/desktop.h"
#include "tests/src/memory_app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace vantorine {
namespace {

namespace url = platform::url;

// The site's pages are served from this address; only windows at this origin count as site pages
// for sign-in.
constexpr std::string_view site_address = "http://127.0.0.1:8765";
// A fixed sign-in state; auth links must carry this exact value to match the sign-in that was
// started.
const std::string state = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The script that tells a page about a finished sign-in; each run of it on a window is counted as
// one "told".
const std::string dispatch = R"(window.dispatchEvent(new Event("vantorine-app:sign-in")))";

std::string site_page(std::string_view path) {
  return std::string(site_address) + std::string(path);
}

// Builds the application's pieces around an in-memory app: a Desktop logging to a scratch file,
// the build's Config, a Runtime that posts to the app's main thread, and the Context that link
// handlers receive. Tests then open windows, route links and read the log back.
class LinkRouting : public testing::Test {
protected:
  void SetUp() override {
    // The pid and test name keep scratch folders of concurrent runs and of separate cases apart.
    folder_ = std::filesystem::temp_directory_path() /
              ("links-test-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    auto site = Site::create(site_address);
    ASSERT_TRUE(site.has_value());
    // The desktop writes its log to app.log in the scratch folder, which log() reads back.
    desktop_.emplace(std::move(*site), folder_ / "app.log");
    auto config = Config::assemble(BuildSettings::configured());
    ASSERT_TRUE(config.has_value()) << config.error();
    config_.emplace(std::move(*config));
    // The runtime hands its work to the memory app's main thread, so app_.run_posted and run_until
    // decide when that work runs.
    auto runtime = platform::runtime::Runtime::create(app_.main_poster());
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    runtime_ = std::move(*runtime);
    // The Context refers to app_, the runtime, the desktop and the config, so all of them must
    // outlive it.
    context_.emplace(Context{app_, *runtime_, *desktop_, *config_});
  }

  void TearDown() override {
    // Stops the runtime before the folder and its log are removed.
    runtime_->stop();
    std::filesystem::remove_all(folder_);
  }

  Desktop& desktop() { return *desktop_; }

  // Opens a window with the given label and address and marks it minimized if asked.
  std::shared_ptr<MemoryWindow> window_at(std::string label, std::string address,
                                          bool minimized = false) {
    webview::WindowSettings settings;
    settings.label = std::move(label);
    settings.url = std::move(address);
    auto window = app_.create_window(std::move(settings));
    EXPECT_TRUE(window.has_value()) << window.error();
    // The memory app's windows are MemoryWindows, so the cast exposes their focus count, minimized
    // flag and scripts.
    auto memory = std::static_pointer_cast<MemoryWindow>(*window);
    memory->minimized = minimized;
    // Keeps the desktop's count of opened windows in step with windows made here, as the app's own
    // openings would, so the labels of later windows don't collide.
    desktop().windows_opened.fetch_add(1);
    return memory;
  }

  // The messages of the log, without their times and tags.
  std::vector<std::string> log() const {
    std::vector<std::string> messages;
    std::ifstream file(folder_ / "app.log");
    for (std::string line; std::getline(file, line);) {
      // Keeps only the text after the first "] ", the end of a line's time and tag.
      messages.push_back(line.substr(line.find("] ") + 2));
    }
    return messages;
  }

  // Parses every text as a URL and hands the whole list to on_links at once; a text that doesn't
  // parse fails the test and nothing is routed.
  void route(const std::vector<std::string>& texts) {
    std::vector<url::Url> links;
    for (const auto& text : texts) {
      auto link = url::parse(text);
      ASSERT_TRUE(link.has_value()) << text;
      links.push_back(std::move(*link));
    }
    on_links(*context_, links);
  }

  // Runs the main thread's work until `windows` windows exist and nothing
  // more is waiting.
  void settle(std::size_t windows) {
    // Fails if the main thread never reaches `windows` windows, then runs the work that is left.
    ASSERT_TRUE(app_.run_until([&] { return app_.windows().size() >= windows; }));
    app_.run_posted();
    // Checked after the queue is empty, so an extra window opened late is caught too.
    EXPECT_EQ(app_.windows().size(), windows);
  }

  MemoryApp app_;
  std::filesystem::path folder_;
  std::optional<Desktop> desktop_;
  std::optional<Config> config_;
  std::unique_ptr<platform::runtime::Runtime> runtime_;
  std::optional<Context> context_;
};

// One routing: the windows before, the links, and what must follow.
struct WindowBefore {
  std::string label;
  std::string address;
  bool minimized = false;
};
// Counts missing from focused or told are expected to be zero.
struct RoutingCase {
  const char* name;
  std::vector<WindowBefore> windows;
  bool pending_sign_in;
  std::vector<std::string> links;
  std::vector<std::string> log;
  std::map<std::string, int> focused; // focus requests by label
  std::size_t windows_after;
  std::map<std::string, int> told; // sign-in events by label
};

class Routes : public LinkRouting, public testing::WithParamInterface<RoutingCase> {};

// Opens the case's windows, optionally starts a sign-in with the fixed state, routes the links,
// and compares log, window count, focus requests and sign-in scripts.
TEST_P(Routes, EachLinkToItsPlace) {
  const auto& param = GetParam();
  std::map<std::string, std::shared_ptr<MemoryWindow>> windows;
  for (const auto& before : param.windows) {
    windows[before.label] = window_at(before.label, before.address, before.minimized);
  }
  if (param.pending_sign_in) {
    desktop().sign_in.start(state);
  }
  route(param.links);
  settle(param.windows_after);
  EXPECT_EQ(log(), param.log);
  for (const auto& [label, window] : windows) {
    SCOPED_TRACE(label);
    const auto focused = param.focused.find(label);
    // Every window of the case is checked, so a focus request or script on the wrong window fails
    // as well.
    EXPECT_EQ(window->focused, focused == param.focused.end() ? 0 : focused->second);
    if (focused != param.focused.end()) {
      // A window that was brought forward must no longer be minimized.
      EXPECT_FALSE(window->minimized);
    }
    const auto told = param.told.find(label);
    EXPECT_EQ(std::count(window->scripts.begin(), window->scripts.end(), dispatch),
              told == param.told.end() ? 0 : told->second);
  }
}

// An auth link carrying the fixed state, so it matches a sign-in started with start(state).
const std::string auth_link = "vantorine://auth?code=C0DE&state=" + state;

// An open link's path is percent-decoded ("%2Fmachines%2F4" is "/machines/4"). A window matches
// only if its address, query included, equals the page. When two windows match, only the first
// ("main") comes forward. With no match, a new window opens. An auth link without a pending
// sign-in is only logged. An accepted one focuses the first site page and tells site pages only.
// Unknown links are logged without query or fragment, and each link is handled in list order.
INSTANTIATE_TEST_SUITE_P(
    Links, Routes,
    testing::Values(
        RoutingCase{
            "EmptyListDoesNothing", {{"main", site_page("/dashboard")}}, false, {}, {}, {}, 1, {}},
        RoutingCase{
            "ShownPageComesForwardUnminimized",
            {{"main", site_page("/dashboard")}, {"window-2", site_page("/machines/4"), true}},
            false,
            {"vantorine://open?path=%2Fmachines%2F4"},
            {"opening /machines/4"},
            {{"window-2", 1}},
            2,
            {}},
        RoutingCase{"OfTwoWindowsOnThePageOneComesForward",
                    {{"main", site_page("/p/x")}, {"window-2", site_page("/p/x")}},
                    false,
                    {"vantorine://open?path=/p/x"},
                    {"opening /p/x"},
                    {{"main", 1}},
                    2,
                    {}},
        RoutingCase{"PageNotShownOpensAWindow",
                    {{"main", site_page("/dashboard")}},
                    false,
                    {"vantorine://open?path=/machines/42"},
                    {"opening /machines/42"},
                    {},
                    2,
                    {}},
        RoutingCase{"QueryMustMatchToo",
                    {{"main", site_page("/machines/1?tab=2")}},
                    false,
                    {"vantorine://open?path=/machines/1"},
                    {"opening /machines/1"},
                    {},
                    2,
                    {}},
        RoutingCase{"SignInThisAppDidNotStartIsIgnored",
                    {{"main", site_page("/dashboard")}},
                    false,
                    {auth_link},
                    {"sign-in: ignored a code for a sign-in this app didn't start"},
                    {},
                    1,
                    {}},
        RoutingCase{"AcceptedSignInComesForwardAndTellsSitePagesOnly",
                    {{"main", site_page("/dashboard")},
                     {"window-2", "app://localhost/index.html"},
                     {"window-3", "https://example.org/"}},
                    true,
                    {auth_link},
                    {"sign-in: the browser handed a code back"},
                    {{"main", 1}},
                    3,
                    {{"main", 1}}},
        RoutingCase{"AcceptedSignInWithoutWindows",
                    {},
                    true,
                    {auth_link},
                    {"sign-in: the browser handed a code back"},
                    {},
                    0,
                    {}},
        RoutingCase{"LinksThatAreNotTheAppsAreLoggedWithoutSecrets",
                    {{"main", site_page("/dashboard")}},
                    true,
                    {"vantorine://auth?code=C0DE&state=short#f", "https://example.org/a?b=1",
                     "vantorine://open?path=/settings"},
                    {"ignored a link that isn't the app's: vantorine://auth",
                     "ignored a link that isn't the app's: https://example.org/a",
                     "ignored a link that isn't the app's: vantorine://open"},
                    {},
                    1,
                    {}},
        RoutingCase{
            "EveryLinkOfTheListInOrder",
            {{"main", site_page("/dashboard")}},
            false,
            {"mailto:a@example.org", "vantorine://open?path=/dashboard"},
            {"ignored a link that isn't the app's: mailto:a@example.org", "opening /dashboard"},
            {{"main", 1}},
            1,
            {}}),
    [](const auto& test) { return std::string(test.param.name); });

// After the auth link, take() yields the code together with the state it came with.
TEST_F(LinkRouting, AcceptedSignInLeavesTheCodeForThePage) {
  desktop().sign_in.start(state);
  route({auth_link});
  EXPECT_EQ(desktop().sign_in.take(), (SignInCode{"C0DE", state}));
}

TEST_F(LinkRouting, OpeningFailureIsLoggedByTheTask) {
  // The label that the next window would take is in use already.
  window_at("main", site_page("/dashboard"));
  // Resets the counter that picks the next label, so the window for /welcome gets the label
  // "main", which is taken.
  desktop().windows_opened.store(0);
  route({"vantorine://open?path=/welcome"});
  // The failure is written by a later task, so the main thread runs until a second log line
  // appears.
  ASSERT_TRUE(app_.run_until([&] { return log().size() >= 2; }));
  EXPECT_EQ(log()[0], "opening /welcome");
  EXPECT_TRUE(log()[1].starts_with("couldn't open /welcome: ")) << log()[1];
}

// Later launches.

struct LaunchCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> log;
  std::size_t windows_after;
};

class SecondLaunch : public LinkRouting, public testing::WithParamInterface<LaunchCase> {};

// A later launch with a minimized main window either routes its single link or brings main
// forward.
TEST_P(SecondLaunch, BringsAWindowForwardOrRoutesItsLink) {
  auto main = window_at("main", site_page("/dashboard"), true);
  on_second_launch(*context_, GetParam().arguments, "/somewhere");
  settle(GetParam().windows_after);
  EXPECT_EQ(log(), GetParam().log);
  // Whenever no window is added, main gets exactly one focus request, both for a plain launch and
  // for a link to its own page.
  EXPECT_EQ(main->focused, GetParam().windows_after == 1 ? 1 : 0);
}

// Only exactly two arguments whose second is a link of the app's scheme are routed, and the scheme
// matches in any case. Extra arguments, another scheme or a malformed argument list fall back to a
// plain launch and write nothing to the log.
INSTANTIATE_TEST_SUITE_P(
    Launches, SecondLaunch,
    testing::Values(
        LaunchCase{"NoArguments", {"/opt/vantorine/vantorine"}, {}, 1},
        LaunchCase{"PageLink", {"app", "vantorine://open?path=/welcome"}, {"opening /welcome"}, 2},
        LaunchCase{
            "SamePageLink", {"app", "VANTORINE://open?path=/dashboard"}, {"opening /dashboard"}, 1},
        LaunchCase{"TwoArguments", {"app", "vantorine://open?path=/welcome", "x"}, {}, 1},
        LaunchCase{"AnotherScheme", {"app", "https://example.org/welcome"}, {}, 1},
        LaunchCase{"MalformedMessage", {""}, {}, 1}),
    [](const auto& test) { return std::string(test.param.name); });

// The system's links.

struct PayloadCase {
  const char* name;
  std::string payload;
  std::vector<std::string> log;
};

class OpenedLinks : public LinkRouting, public testing::WithParamInterface<PayloadCase> {};

// Reads the payload as a JSON array of absolute URL strings; if any item fails, the whole payload
// is dropped without a log line.
TEST_P(OpenedLinks, RouteAnArrayOfAbsoluteUrlsOnly) {
  window_at("main", site_page("/dashboard"));
  on_opened_links(*context_, GetParam().payload);
  // Runs the main-thread work left by the handling before the log is read.
  app_.run_posted();
  EXPECT_EQ(log(), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, OpenedLinks,
    testing::Values(
        PayloadCase{
            "TwoLinksInOrder",
            R"(["mailto:a@example.org", "vantorine://open?path=/dashboard"])",
            {"ignored a link that isn't the app's: mailto:a@example.org", "opening /dashboard"}},
        PayloadCase{"EmptyArray", "[]", {}},
        PayloadCase{
            "OneStringIsNoUrl", R"(["vantorine://open?path=/dashboard", "/dashboard"])", {}},
        PayloadCase{"OneItemIsNoString", R"(["vantorine://open?path=/dashboard", 1])", {}},
        PayloadCase{"NotAnArray", R"({"url": "vantorine://open?path=/dashboard"})", {}},
        PayloadCase{"NotJson", "vantorine://open?path=/dashboard", {}}),
    [](const auto& test) { return std::string(test.param.name); });

// The service's callback sees current_links() as it stood before the new delivery; after delivery
// the list is replaced, not appended to.
TEST_F(LinkRouting, UrlSchemeServiceNotifiesThenKeepsTheList) {
  window_at("main", site_page("/dashboard"));
  platform::url_scheme::Service service;
  EXPECT_TRUE(service.current_links().empty());
  std::vector<std::vector<std::string>> current_while_told;
  // Records the list the service reports while the callback runs, then routes the payload it
  // received.
  service.on_new_links([&](const std::string& payload) {
    current_while_told.push_back(service.current_links());
    on_opened_links(*context_, payload);
  });
  service.deliver({"vantorine://open?path=/dashboard"});
  service.deliver({"https://example.org/", "vantorine://open?path=/dashboard"});
  app_.run_posted();
  // The first callback sees the empty list, the second sees the first delivery.
  EXPECT_EQ(current_while_told,
            (std::vector<std::vector<std::string>>{{}, {"vantorine://open?path=/dashboard"}}));
  EXPECT_EQ(service.current_links(),
            (std::vector<std::string>{"https://example.org/", "vantorine://open?path=/dashboard"}));
  // Both deliveries are routed in order: one line for the first, two for the second.
  EXPECT_EQ(log(),
            (std::vector<std::string>{"opening /dashboard",
                                      "ignored a link that isn't the app's: https://example.org/",
                                      "opening /dashboard"}));
}

} // namespace
} // namespace vantorine
