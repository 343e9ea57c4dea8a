// The page bridge: its script, its command table and its dispatch. The
// application and its windows are stood in for in memory, so the commands run
// without a display.
#include "platform/runtime/runtime.h"
#include "platform/webview/app.h"
#include "platform/webview/detail/app_config.h"
#include "src/bridge.h"
#include "src/desktop.h"
#include "tests/src/memory_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

namespace vantorine {
namespace {

namespace webview = platform::webview;
using webview::Answer;

constexpr std::string_view site_address = "http://127.0.0.1:8765";
constexpr std::string_view refused = "rejects only the site's pages may ask";

// An answer as text: "resolves {json}" or "rejects {error}".
std::string shown(const Answer& answer) {
  return answer ? "resolves " + answer->dump() : "rejects " + answer.error();
}

Site site_at(std::string_view address) {
  auto site = Site::create(address);
  EXPECT_TRUE(site.has_value()) << site.error();
  return std::move(*site);
}

// The script

TEST(Script, IsTheTemplateWithTheValuesFilledIn) {
  const std::string expected = R"JS((function () {
  if (location.origin !== "http://127.0.0.1:8765") return;
  function invoke(command, args) {
    return window.__channel.invoke(command, args === undefined ? {} : args);
  }
  window.vantorineApp = Object.freeze({
    info: Object.freeze({ version: "0.1.0", platform: "linux", scheme: "vantorine" }),
    auth: Object.freeze({
      start: function () { return invoke("app_sign_in_start"); },
      state: function () { return invoke("app_sign_in_state"); },
      take: function () { return invoke("app_sign_in_take"); },
    }),
    openWindow: function (path) { return invoke("app_open_window", { path: path }); },
    openExternal: function (url) { return invoke("app_open_external", { url: url }); },
    window: Object.freeze({
      minimize: function () { return invoke("app_window_minimize"); },
      toggleMaximize: function () { return invoke("app_window_toggle_maximize"); },
      close: function () { return invoke("app_window_close"); },
      isMaximized: function () { return invoke("app_window_is_maximized"); },
    }),
    updates: Object.freeze({
      ready: function () { return invoke("app_update_ready"); },
      install: function () { return invoke("app_update_install"); },
    }),
    connect: Object.freeze({
      status: function () { return invoke("app_connect_status"); },
      open: function () { return invoke("app_connect_open"); },
    }),
  });
})();
)JS";
  EXPECT_EQ(
      bridge::script(site_at("http://127.0.0.1:8765/ignored?x#y"), "0.1.0", shell::System::Linux),
      expected);
}

struct ValuesCase {
  const char* name;
  std::string site;
  std::string version;
  shell::System system;
  std::string guard; // line 2
  std::string info;  // line 7
};

class ScriptValues : public testing::TestWithParam<ValuesCase> {};

TEST_P(ScriptValues, EnterAsJsonStringLiterals) {
  const auto& param = GetParam();
  const std::string text = bridge::script(site_at(param.site), param.version, param.system);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "the last line ends with a line feed";
  ASSERT_EQ(lines.size(), 30U);
  EXPECT_EQ(lines[1], param.guard);
  EXPECT_EQ(lines[6], param.info);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptValues,
    testing::Values(
        ValuesCase{
            "MacOS", "https://app.vantorine.com", "0.1.0", shell::System::MacOS,
            R"(  if (location.origin !== "https://app.vantorine.com") return;)",
            R"(    info: Object.freeze({ version: "0.1.0", platform: "macos", scheme: "vantorine" }),)"},
        ValuesCase{
            "DefaultPortLeftOut", "https://app.vantorine.com:443/x", "1.2.3-beta.1+b7",
            shell::System::Linux,
            R"(  if (location.origin !== "https://app.vantorine.com") return;)",
            R"(    info: Object.freeze({ version: "1.2.3-beta.1+b7", platform: "linux", scheme: "vantorine" }),)"},
        ValuesCase{
            "QuoteInTheHost", "http://a\"b.test:8080", "0.1.0", shell::System::Linux,
            R"(  if (location.origin !== "http://a\"b.test:8080") return;)",
            R"(    info: Object.freeze({ version: "0.1.0", platform: "linux", scheme: "vantorine" }),)"},
        ValuesCase{
            "EscapedVersion", "http://127.0.0.1:8765", "1\"2\\3\n4\x01</script>é",
            shell::System::Linux, R"(  if (location.origin !== "http://127.0.0.1:8765") return;)",
            R"(    info: Object.freeze({ version: "1\"2\\3\n4\u0001</script>é", platform: "linux", scheme: "vantorine" }),)"},
        ValuesCase{
            "VersionNotUtf8", "http://127.0.0.1:8765", "1.0\xff", shell::System::Linux,
            R"(  if (location.origin !== "http://127.0.0.1:8765") return;)",
            R"(    info: Object.freeze({ version: "1.0�", platform: "linux", scheme: "vantorine" }),)"}),
    [](const auto& test) { return std::string(test.param.name); });

// The command list: the channel learns the thirteen commands, in this order,
// with their text arguments, and the site capability grants exactly their
// allow-permissions after the two window permissions of the drag region.

const std::array<std::string_view, 13> page_commands = {
    "app_sign_in_start",          "app_sign_in_state",
    "app_sign_in_take",           "app_open_window",
    "app_open_external",          "app_window_minimize",
    "app_window_toggle_maximize", "app_window_close",
    "app_window_is_maximized",    "app_update_ready",
    "app_update_install",         "app_connect_status",
    "app_connect_open",
};

TEST(CommandList, TheChannelLearnsThePageCommandsInOrderWithTheirTextArguments) {
  const auto signatures = bridge::command_signatures();
  ASSERT_EQ(signatures.size(), page_commands.size());
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    SCOPED_TRACE(signatures[i].name);
    EXPECT_EQ(signatures[i].name, page_commands[i]);
    std::string arguments;
    for (const auto& argument : signatures[i].arguments) {
      EXPECT_EQ(argument.type, webview::ArgumentType::String);
      EXPECT_EQ(argument.presence, webview::Presence::Required);
      arguments += argument.name;
    }
    EXPECT_EQ(arguments, signatures[i].name == "app_open_window"     ? "path"
                         : signatures[i].name == "app_open_external" ? "url"
                                                                     : "");
  }
}

TEST(CommandList, TheSiteCapabilityGrantsEachAllowPermissionInOrder) {
  const auto capability = bridge::site_capability(site_at("https://app.example:8443/x"));
  EXPECT_EQ(capability.identifier, "site-page");
  EXPECT_EQ(capability.builtin_pages, webview::BuiltinPages::Included);
  EXPECT_EQ(capability.remote_urls, std::vector<std::string>{"https://app.example:8443/*"});
  EXPECT_EQ(capability.windows, std::vector<std::string>{"*"});
  EXPECT_EQ(capability.permissions,
            (std::vector<std::string>{
                "channel:window:allow-start-drag", "channel:window:allow-toggle-maximize",
                "allow-app-sign-in-start", "allow-app-sign-in-state", "allow-app-sign-in-take",
                "allow-app-open-window", "allow-app-open-external", "allow-app-window-minimize",
                "allow-app-window-toggle-maximize", "allow-app-window-close",
                "allow-app-window-is-maximized", "allow-app-update-ready",
                "allow-app-update-install", "allow-app-connect-status", "allow-app-connect-open"}));
}

// Hides the system's opener for as long as it lives, so that opening an
// address fails the way a missing opener does.
class WithoutOpener {
public:
  WithoutOpener() {
    if (const char* path = std::getenv("PATH")) {
      saved_ = path;
    }
    ::setenv("PATH", "/nonexistent", 1);
  }
  ~WithoutOpener() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  WithoutOpener(const WithoutOpener&) = delete;
  WithoutOpener& operator=(const WithoutOpener&) = delete;

private:
  std::optional<std::string> saved_;
};

constexpr std::string_view no_opener =
    "couldn't start xdg-open: No such file or directory"; // the opener's text for ENOENT

class Bridge : public testing::Test {
protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("bridge-test-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    desktop_.emplace(site_at(site_address), folder_ / "app.log");
    auto config = Config::assemble(BuildSettings::configured());
    ASSERT_TRUE(config.has_value()) << config.error();
    config_.emplace(std::move(*config));
    auto runtime = platform::runtime::Runtime::create(app_.main_poster());
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    runtime_ = std::move(*runtime);
    context_.emplace(Context{app_, *runtime_, *desktop_, *config_});
  }

  void TearDown() override {
    runtime_->stop();
    std::filesystem::remove_all(folder_);
  }

  std::shared_ptr<MemoryWindow> window_at(std::string_view address, std::string label = "caller") {
    webview::WindowSettings settings;
    settings.label = std::move(label);
    settings.url = address;
    auto window = app_.create_window(std::move(settings));
    EXPECT_TRUE(window.has_value()) << window.error();
    return std::static_pointer_cast<MemoryWindow>(*window);
  }

  std::shared_ptr<MemoryWindow> site_window(std::string label = "caller") {
    return window_at(std::string(site_address) + "/dashboard", std::move(label));
  }

  // Sends `command` from `window` through the command handler and waits for
  // the answer.
  Answer call(const std::shared_ptr<webview::Window>& window, std::string command,
              nlohmann::json arguments = nlohmann::json::object()) {
    struct Slot {
      std::mutex mutex;
      std::optional<Answer> answer;
    };
    auto slot = std::make_shared<Slot>();
    webview::Invocation invocation{command, window, std::move(arguments),
                                   webview::Responder(command, [slot](Answer answer) {
                                     const std::scoped_lock lock(slot->mutex);
                                     slot->answer = std::move(answer);
                                   })};
    bridge::on_command(*context_, invocation);
    const bool answered = app_.run_until([&] {
      const std::scoped_lock lock(slot->mutex);
      return slot->answer.has_value();
    });
    if (!answered) {
      return std::unexpected(std::string("no answer"));
    }
    const std::scoped_lock lock(slot->mutex);
    return *slot->answer;
  }

  Desktop& desktop() { return *desktop_; }

  // The log's messages, without their time and tag.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    std::ifstream file(folder_ / "app.log");
    for (std::string line; std::getline(file, line);) {
      const auto end_of_tag = line.find("] ");
      messages.push_back(end_of_tag == std::string::npos ? line : line.substr(end_of_tag + 2));
    }
    return messages;
  }

  std::filesystem::path folder_;
  MemoryApp app_;
  std::optional<Desktop> desktop_;
  std::optional<Config> config_;
  std::unique_ptr<platform::runtime::Runtime> runtime_;
  std::optional<Context> context_;
};

// Dispatch

struct UnknownCase {
  const char* name;
  std::string command;
};

class UnknownCommands : public Bridge, public testing::WithParamInterface<UnknownCase> {};

TEST_P(UnknownCommands, AreRejected) {
  EXPECT_EQ(shown(call(site_window(), GetParam().command)),
            "rejects unknown command " + GetParam().command);
}

INSTANTIATE_TEST_SUITE_P(Names, UnknownCommands,
                         testing::Values(UnknownCase{"Empty", ""},
                                         UnknownCase{"Other", "app_sign_in_finish"},
                                         UnknownCase{"Case", "APP_SIGN_IN_STATE"},
                                         UnknownCase{"Space", "app_sign_in_state "},
                                         UnknownCase{"Hyphens", "app-sign-in-state"},
                                         UnknownCase{"Channel", "channel:window:start_drag"}),
                         [](const auto& test) { return std::string(test.param.name); });

// The site-page check

struct PageCase {
  const char* name;
  std::string address; // what the calling web view shows
  bool site_page;
};

class SitePage : public Bridge, public testing::WithParamInterface<PageCase> {};

TEST_P(SitePage, PassesOnlyForThePageTheWebViewShowsNow) {
  auto window = site_window();
  window->address = GetParam().address;
  const auto answer = bridge::site_page(desktop().site, *window);
  if (GetParam().site_page) {
    EXPECT_TRUE(answer.has_value()) << answer.error();
  } else {
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "only the site's pages may ask");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SitePage,
    testing::Values(PageCase{"Root", "http://127.0.0.1:8765/", true},
                    PageCase{"PathQueryFragment", "http://127.0.0.1:8765/p/x?tab=2#top", true},
                    PageCase{"AnyPath", "http://127.0.0.1:8765/not-an-app-page", true},
                    PageCase{"OtherPort", "http://127.0.0.1:8766/dashboard", false},
                    PageCase{"OtherHost", "http://localhost:8765/dashboard", false},
                    PageCase{"OtherScheme", "https://127.0.0.1:8765/dashboard", false},
                    PageCase{"StartPage", "app://localhost/index.html", false},
                    PageCase{"Blank", "about:blank", false}, PageCase{"NotAUrl", "", false},
                    PageCase{"CredentialsTrick", "http://127.0.0.1:8765@example.org/", false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Bridge, AWindowThatIsGoneIsNoSitePage) {
  auto window = site_window();
  ASSERT_TRUE(window->destroy().has_value());
  const auto answer = bridge::site_page(desktop().site, *window);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "only the site's pages may ask");
}

class EveryCommand : public Bridge, public testing::WithParamInterface<std::string_view> {};

TEST_P(EveryCommand, FromAnotherOriginIsRefusedAndDoesNothing) {
  auto window = window_at("http://127.0.0.1:8766/dashboard");
  const auto answer = call(window, std::string(GetParam()),
                           {{"path", "/dashboard"}, {"url", "https://example.org/"}});
  app_.run_posted();
  EXPECT_EQ(shown(answer), refused);
  EXPECT_FALSE(window->is_gone());
  EXPECT_FALSE(window->minimized);
  EXPECT_FALSE(window->maximized);
  EXPECT_EQ(app_.windows().size(), 1U);
  EXPECT_FALSE(app_.loop_ended);
  EXPECT_EQ(desktop().sign_in.state(), std::nullopt);
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Commands, EveryCommand, testing::ValuesIn(page_commands),
                         [](const auto& test) { return std::string(test.param); });

// Sign-in

TEST_F(Bridge, SignInStateIsNullUntilAStartThenThePendingState) {
  auto window = site_window();
  EXPECT_EQ(shown(call(window, "app_sign_in_state")), "resolves null");
  desktop().sign_in.start(std::string(64, 'a'));
  EXPECT_EQ(shown(call(window, "app_sign_in_state")), "resolves \"" + std::string(64, 'a') + "\"");
}

TEST_F(Bridge, SignInTakeAnswersTheCodeOnceThenNull) {
  auto window = site_window();
  const std::string state(64, 'b');
  desktop().sign_in.start(state);
  ASSERT_TRUE(desktop().sign_in.arrived("the-code", state));
  EXPECT_EQ(shown(call(window, "app_sign_in_take")),
            R"(resolves {"code":"the-code","state":")" + state + "\"}");
  EXPECT_EQ(shown(call(window, "app_sign_in_take")), "resolves null");
  EXPECT_EQ(desktop().sign_in.state(), state);
}

TEST_F(Bridge, SignInStartSetsANewStateDropsTheResultAndAnswersTheOpenersError) {
  auto window = site_window();
  const std::string old_state(64, 'c');
  desktop().sign_in.start(old_state);
  ASSERT_TRUE(desktop().sign_in.arrived("old-code", old_state));

  Answer answer;
  {
    const WithoutOpener hidden;
    answer = call(window, "app_sign_in_start");
  }
  const auto state = desktop().sign_in.state();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(std::regex_match(*state, std::regex("[0-9a-f]{64}"))) << *state;
  EXPECT_NE(*state, old_state);
  EXPECT_EQ(shown(answer), "rejects couldn't open http://127.0.0.1:8765/desktop/sign-in?state=" +
                               *state + "&scheme=vantorine: " + std::string(no_opener));
  EXPECT_EQ(desktop().sign_in.take(), std::nullopt);
  EXPECT_EQ(log_messages(), std::vector<std::string>{"sign-in: opening the browser"});
}

// Links

struct ExternalCase {
  const char* name;
  std::string url; // as the page sends it
  std::string answer;
};

class OpenExternal : public Bridge, public testing::WithParamInterface<ExternalCase> {};

TEST_P(OpenExternal, AnswersWithTheUrlAsSentOrInNormalFormAndLogsNothing) {
  auto window = site_window();
  Answer answer;
  {
    const WithoutOpener hidden;
    answer = call(window, "app_open_external", {{"url", GetParam().url}});
  }
  EXPECT_EQ(shown(answer), GetParam().answer);
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Urls, OpenExternal,
    testing::Values(ExternalCase{"Words", "not a url", "rejects not a URL: not a url"},
                    ExternalCase{"Relative", "/dashboard", "rejects not a URL: /dashboard"},
                    ExternalCase{"Empty", "", "rejects not a URL: "},
                    ExternalCase{"BadPort", " HTTP://example.org:99999/ ",
                                 "rejects not a URL:  HTTP://example.org:99999/ "},
                    ExternalCase{"Mail", "MAILTO:Team@Example.org",
                                 "rejects not opening mailto:Team@Example.org: not a web page"},
                    ExternalCase{"File", "file:///etc/passwd",
                                 "rejects not opening file:///etc/passwd: not a web page"},
                    ExternalCase{
                        "AppLink", "vantorine://open?path=/dashboard",
                        "rejects not opening vantorine://open?path=/dashboard: not a web page"},
                    ExternalCase{"WebPage", " HTTPS://Example.ORG/a b?q=1#f",
                                 "rejects couldn't open https://example.org/a%20b?q=1#f: " +
                                     std::string(no_opener)},
                    ExternalCase{"SitePage", "http://127.0.0.1:8765/dashboard",
                                 "rejects couldn't open http://127.0.0.1:8765/dashboard: " +
                                     std::string(no_opener)}),
    [](const auto& test) { return std::string(test.param.name); });

struct PathCase {
  const char* name;
  std::string path;
};

class OpenWindowRefuses : public Bridge, public testing::WithParamInterface<PathCase> {};

TEST_P(OpenWindowRefuses, PathsThatAreNoAppPage) {
  auto window = site_window();
  EXPECT_EQ(shown(call(window, "app_open_window", {{"path", GetParam().path}})),
            "rejects not a page of the app: " + GetParam().path);
  EXPECT_EQ(app_.windows().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Paths, OpenWindowRefuses,
                         testing::Values(PathCase{"TwoSlashes", "//dashboard"},
                                         PathCase{"NoSlash", "dashboard"},
                                         PathCase{"SlashAlone", "/"}, PathCase{"Empty", ""},
                                         PathCase{"NotAnAppPage", "/settings"},
                                         PathCase{"Capital", "/Dashboard"},
                                         PathCase{"OtherSite", "http://127.0.0.1:8765/dashboard"},
                                         PathCase{"Backslash", "/\\example.org/dashboard"},
                                         PathCase{"DotSegments", "/p/../settings"},
                                         PathCase{"EncodedDots", "/p/%2e%2e/desktop/sign-in?x"}),
                         [](const auto& test) { return std::string(test.param.name); });

// An address or path longer than 8 KiB is refused before anything is opened,
// and the refusal quotes only its start.
TEST_F(Bridge, OverlongAddressesAndPathsAreRefusedWithAShortQuote) {
  auto window = site_window();
  const std::string address = "https://example.org/" + std::string(8 * 1024, 'a');
  const std::string path = "/p/" + std::string(8 * 1024, 'b');
  const auto external = call(window, "app_open_external", {{"url", address}});
  const auto opened = call(window, "app_open_window", {{"path", path}});
  EXPECT_EQ(shown(external), "rejects not opening an address longer than 8 KiB: " +
                                 address.substr(0, 64) + "\xE2\x80\xA6");
  EXPECT_EQ(shown(opened),
            "rejects not opening a path longer than 8 KiB: " + path.substr(0, 64) + "\xE2\x80\xA6");
  EXPECT_EQ(app_.windows().size(), 1U);
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

TEST_F(Bridge, OpenWindowOpensASiteWindowEvenWhereOneShowsThePage) {
  auto window = site_window();
  EXPECT_EQ(shown(call(window, "app_open_window", {{"path", "/dashboard?tab=2#top"}})),
            "resolves null");
  EXPECT_EQ(shown(call(window, "app_open_window", {{"path", "/dashboard?tab=2#top"}})),
            "resolves null");
  EXPECT_NE(app_.window("main"), nullptr);
  EXPECT_NE(app_.window("window-2"), nullptr);
  EXPECT_EQ(app_.windows().size(), 3U);
}

TEST_F(Bridge, OpenWindowAnswersTheWindowCreationFailure) {
  auto window = site_window("main"); // takes the label the next site window gets
  EXPECT_EQ(shown(call(window, "app_open_window", {{"path", "/dashboard"}})),
            "rejects a window labelled main exists already");
  EXPECT_EQ(app_.windows().size(), 1U);
}

// Windows

TEST_F(Bridge, WindowCommandsActOnTheCallingWindowOnly) {
  auto other = site_window("other");
  auto window = site_window();
  EXPECT_EQ(shown(call(window, "app_window_minimize")), "resolves null");
  EXPECT_EQ(shown(call(window, "app_window_toggle_maximize")), "resolves null");
  EXPECT_TRUE(window->minimized);
  EXPECT_TRUE(window->maximized);
  EXPECT_FALSE(other->minimized);
  EXPECT_FALSE(other->maximized);
}

class ToggleMaximize : public Bridge, public testing::WithParamInterface<bool> {};

TEST_P(ToggleMaximize, TwiceReturnsToTheStartState) {
  auto window = site_window();
  const bool start = GetParam();
  window->maximized = start;
  EXPECT_EQ(shown(call(window, "app_window_is_maximized")),
            std::string("resolves ") + (start ? "true" : "false"));
  EXPECT_EQ(shown(call(window, "app_window_toggle_maximize")), "resolves null");
  EXPECT_EQ(shown(call(window, "app_window_is_maximized")),
            std::string("resolves ") + (start ? "false" : "true"));
  EXPECT_EQ(shown(call(window, "app_window_toggle_maximize")), "resolves null");
  EXPECT_EQ(window->maximized, start);
}

INSTANTIATE_TEST_SUITE_P(StartStates, ToggleMaximize, testing::Bool(),
                         [](const auto& test) { return test.param ? "Maximized" : "Restored"; });

TEST_F(Bridge, CloseRaisesTheCloseRequestAsTheCloseButtonDoes) {
  auto window = site_window();
  std::vector<std::string> requests;
  app_.add_window_event_listener([&](webview::Window& closing, webview::WindowEvent& event) {
    if (event.kind() == webview::WindowEventKind::CloseRequested) {
      requests.push_back(closing.label());
      event.prevent_close();
    }
  });
  EXPECT_EQ(shown(call(window, "app_window_close")), "resolves null");
  app_.run_posted();
  EXPECT_EQ(requests, std::vector<std::string>{"caller"});
  EXPECT_FALSE(window->is_gone());
}

// Updates and the companion app

TEST_F(Bridge, UpdateReadyIsNullWithNothingWaiting) {
  EXPECT_EQ(shown(call(site_window(), "app_update_ready")), "resolves null");
}

TEST_F(Bridge, UpdateInstallWithNothingWaitingLogsAndExitsWithZero) {
  auto window = site_window();
  EXPECT_EQ(shown(call(window, "app_update_install")), "resolves null");
  app_.run_posted();
  EXPECT_TRUE(app_.loop_ended);
  EXPECT_TRUE(window->is_gone());
  EXPECT_EQ(log_messages(), std::vector<std::string>{"app updates: installing"});
}

// The companion app's lookups go to folders of the test's own.
class Companion : public Bridge {
protected:
  void SetUp() override {
    Bridge::SetUp();
    for (const char* name : {"VANTORINE_CONNECT_HOME", "LOCALAPPDATA"}) {
      if (const char* value = std::getenv(name)) {
        saved_.emplace_back(name, value);
      }
    }
    ::setenv("VANTORINE_CONNECT_HOME", (folder_ / "connect-home").c_str(), 1);
    ::setenv("LOCALAPPDATA", (folder_ / "local").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VANTORINE_CONNECT_HOME");
    ::unsetenv("LOCALAPPDATA");
    for (const auto& [name, value] : saved_) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    Bridge::TearDown();
  }

  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Companion, ConnectStatusIsMissingWithNothingThere) {
  EXPECT_EQ(shown(call(site_window(), "app_connect_status")), "resolves \"missing\"");
}

TEST_F(Companion, ConnectStatusIsInstalledWithTheProgramThere) {
  std::filesystem::create_directories(folder_ / "local" / "Vantorine Connect");
  std::ofstream(folder_ / "local" / "Vantorine Connect" / "vantorine-connect.exe") << "x";
  EXPECT_EQ(shown(call(site_window(), "app_connect_status")), "resolves \"installed\"");
}

TEST_F(Companion, ConnectOpenFindsNothing) {
  EXPECT_EQ(shown(call(site_window(), "app_connect_open")),
            "rejects Vantorine Connect isn't on this computer");
  EXPECT_EQ(log_messages(), std::vector<std::string>{"opening Vantorine Connect"});
}

TEST_F(Companion, ConnectOpenFromAnotherPageIsRefusedBeforeAnything) {
  auto window = window_at("http://127.0.0.1:8766/dashboard");
  EXPECT_EQ(shown(call(window, "app_connect_open")), refused);
  EXPECT_EQ(shown(call(window, "app_connect_status")), refused);
  EXPECT_EQ(log_messages(), std::vector<std::string>{});
}

} // namespace
} // namespace vantorine
