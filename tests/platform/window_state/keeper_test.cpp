// The keeper's decisions, with windows in memory that tell what was done to them.
#include "platform/webview/detail/app_config.h"
#include "platform/window_state/keeper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

namespace platform::window_state {
namespace {

namespace webview = platform::webview;
namespace fs = std::filesystem;

// A window that keeps a list of what was asked of it. Moves are told back at
// once, as a window system that answers synchronously would.
class MemoryWindow : public webview::Window {
public:
  MemoryWindow(webview::App& app, const webview::WindowSettings& settings)
      : Window(app, settings) {}

  // Only show, maximize, move and resize append here, as texts such as "move 300,200" or "resize
  // 1000x700", so the tests can compare the exact order of those steps.
  std::vector<std::string> calls;
  // Starts at 1440 by 900 at (240, 90), the values as_created expects. Tests set these fields
  // directly to change what the window reports without raising an event.
  webview::PhysicalSize size{1440, 900};
  webview::PhysicalPosition position{240, 90};
  // Read back through the is_*_impl overrides; tests flip them so the keeper sees a maximized,
  // minimized or hidden window.
  bool maximized = false;
  bool minimized = false;
  bool visible = false;

  // The window's close button.
  void press_close() { close_button_pressed(); }

  // The window manager resized the window.
  void resize_by_user(webview::PhysicalSize to) {
    // The stored size changes before the event, so anything that asks the window for its size
    // while handling it gets the new value.
    size = to;
    resized(to);
  }

  // The window manager moved the window.
  void move_by_user(webview::PhysicalPosition to) {
    position = to;
    moved(to);
  }

protected:
  std::expected<std::string, std::string> url_impl() const override { return "about:blank"; }
  void hide_impl() override { visible = false; }
  void show_impl() override {
    calls.emplace_back("show");
    visible = true;
  }
  void focus_impl() override {}
  void minimize_impl() override { minimized = true; }
  void unminimize_impl() override { minimized = false; }
  void maximize_impl() override {
    calls.emplace_back("maximize");
    maximized = true;
  }
  void unmaximize_impl() override { maximized = false; }
  bool is_maximized_impl() const override { return maximized; }
  bool is_minimized_impl() const override { return minimized; }
  bool is_visible_impl() const override { return visible; }
  void evaluate_script_impl(const std::string&,
                            std::function<void(webview::ScriptResult)> on_result) override {
    // Answers at once with a null result, so no script call is left pending.
    on_result(nullptr);
  }
  webview::PhysicalSize inner_size_impl() const override { return size; }
  webview::PhysicalPosition outer_position_impl() const override { return position; }
  // Raises moved() itself, as a synchronous window system would, so the keeper gets an event for
  // its own move. SavedPlaceAndSize shows that such a move leaves prev_x and prev_y as saved.
  void move_impl(webview::PhysicalPosition to) override {
    calls.push_back("move " + std::to_string(to.x) + "," + std::to_string(to.y));
    position = to;
    moved(to);
  }
  void resize_impl(webview::PhysicalSize to) override {
    calls.push_back("resize " + std::to_string(to.width) + "x" + std::to_string(to.height));
    size = to;
    resized(to);
  }
  double scale_factor_impl() const override { return 1; }
  std::expected<void, std::string> start_drag_impl() override { return {}; }
  void release_impl() override {}
};

// One display of 1920 by 1080; posted work is dropped.
class MemoryApp : public webview::App {
public:
  MemoryApp() : App(std::make_unique<webview::detail::AppConfig>()) {}

protected:
  std::expected<std::shared_ptr<webview::Window>, std::string>
  create_window_impl(const webview::WindowSettings& settings) override {
    return std::make_shared<MemoryWindow>(*this, settings);
  }
  // Posted work is dropped, so anything handed to post never runs in these tests.
  void post_impl(std::function<void()>) const override {}
  webview::MainPoster main_poster_impl() const override {
    return [](std::function<void()>) {};
  }
  // Returns at once, so run() needs no loop. The exit tests expect the state file to be written by
  // the time run() returns.
  void run_loop_impl() override {}
  void quit_loop_impl() override {}
  std::string_view shell_name_impl() const override { return "memory"; }
  std::string shell_version_impl() const override { return "1"; }
  // One display at (0, 0) sized 1920 by 1080. The Creation cases put saved places on it, partly on
  // it or wholly to its right.
  std::vector<webview::Monitor> monitors_impl() const override { return {{{0, 0}, {1920, 1080}}}; }
};

// Reads the whole file as bytes, so the written text can be compared exactly.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class KeeperTest : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX with a unique name and creates the directory, so
    // parallel runs don't share a state file.
    std::string pattern = (fs::temp_directory_path() / "keeper-test-XXXXXX").string();
    directory_ = mkdtemp(pattern.data());
    // The config subdirectory doesn't exist yet, so the first write has to create it.
    file_ = directory_ / "config" / std::string(state_file_name);
  }
  void TearDown() override { fs::remove_all(directory_); }

  // Starts a keeper on the file, which holds `saved` first.
  Keeper& start(const WindowStates& saved) {
    // An empty map leaves no file at all, as on a first run, instead of a file holding {}.
    if (!saved.empty()) {
      EXPECT_TRUE(write_states(file_, saved));
    }
    // Each test opens its windows only after this, so the keeper has started on app_ before they
    // are created.
    keeper_ = std::make_unique<Keeper>(file_);
    EXPECT_TRUE(keeper_->start(app_));
    return *keeper_;
  }

  MemoryWindow& open(const std::string& label) {
    webview::WindowSettings settings;
    settings.label = label;
    settings.url = "about:blank";
    auto created = app_.create_window(settings);
    EXPECT_TRUE(created) << created.error();
    // The cast holds because MemoryApp creates only MemoryWindow objects.
    return static_cast<MemoryWindow&>(**created);
  }

  // at() throws if the keeper holds no state for the label, so the test fails instead of comparing
  // against a default.
  WindowState state(const std::string& label) const { return keeper_->states().at(label); }

  MemoryApp app_;
  fs::path directory_;
  fs::path file_;
  std::unique_ptr<Keeper> keeper_;
};

// Width 1440, height 900, x 240, y 90, no earlier place, not maximized, visible, decorated and not
// fullscreen: what the keeper records for a fresh MemoryWindow once it is shown.
const WindowState as_created{1440, 900, 240, 90, 0, 0, false, true, true, false};

// An empty saved means no file. calls is the exact sequence the window receives, and after is the
// keeper's state once the window is open.
struct CreationCase {
  const char* name;
  std::optional<WindowState> saved;
  std::vector<std::string> calls; // in order, ending with the window shown
  WindowState after;
};

class Creation : public KeeperTest, public testing::WithParamInterface<CreationCase> {};

TEST_P(Creation, PlacesTheWindowBeforeItIsShown) {
  const auto& c = GetParam();
  start(c.saved ? WindowStates{{"main", *c.saved}} : WindowStates{});
  auto& window = open("main");
  EXPECT_EQ(window.calls, c.calls);
  EXPECT_EQ(state("main"), c.after);
}

// A maximized window is first moved to prev_x, prev_y and sized, so unmaximizing returns it there.
// A saved place is used only when the saved rectangle reaches the 1920 by 1080 display: (-500,
// 100) at width 1000 is moved, while (2200, 100) and (5000, 5000) only resize. A width of
// 4294967295 is requested as 2147483647, the largest int, and the state keeps the saved width.
INSTANTIATE_TEST_SUITE_P(
    SavedStates, Creation,
    testing::Values(
        CreationCase{"NoSavedStateRecordsTheWindow", std::nullopt, {"show"}, as_created},
        CreationCase{"TheDefaultStateCountsAsNone", default_state, {"show"}, as_created},
        // Its own move is not recorded: the place before stays (5, 6).
        CreationCase{"SavedPlaceAndSize",
                     WindowState{1000, 700, 300, 200, 5, 6, false, false, false, true},
                     {"move 300,200", "resize 1000x700", "show"},
                     WindowState{1000, 700, 300, 200, 5, 6, false, false, false, true}},
        CreationCase{"MaximizedGoesToItsEarlierPlaceFirst",
                     WindowState{1000, 700, 0, 0, 300, 200, true, true, true, false},
                     {"move 300,200", "resize 1000x700", "maximize", "show"},
                     WindowState{1000, 700, 300, 200, 300, 200, true, true, true, false}},
        CreationCase{"PlaceOffEveryDisplayKeepsTheSize",
                     WindowState{1000, 700, 5000, 5000, 1, 2, false, true, true, false},
                     {"resize 1000x700", "show"},
                     WindowState{1000, 700, 5000, 5000, 1, 2, false, true, true, false}},
        CreationCase{"PlaceOnADisplayThatIsGone",
                     WindowState{1000, 700, 2200, 100, 1, 2, false, true, true, false},
                     {"resize 1000x700", "show"},
                     WindowState{1000, 700, 2200, 100, 1, 2, false, true, true, false}},
        CreationCase{"HangingOffTheLeftEdgeIsStillPlaced",
                     WindowState{1000, 700, -500, 100, 1, 2, false, true, true, false},
                     {"move -500,100", "resize 1000x700", "show"},
                     WindowState{1000, 700, -500, 100, 1, 2, false, true, true, false}},
        CreationCase{"SizeBeyondWhatAWindowTakes",
                     WindowState{4294967295U, 700, 10, 10, 1, 2, false, true, true, false},
                     {"move 10,10", "resize 2147483647x700", "show"},
                     WindowState{4294967295U, 700, 10, 10, 1, 2, false, true, true, false}}),
    [](const auto& each) { return std::string(each.param.name); });

// A user move sets x, y to the new place and shifts the old place into prev_x, prev_y, giving
// (500, 400) with (240, 90) before. While minimized, the move to (-32000, -32000) changes neither.
TEST_F(KeeperTest, MovesRememberThePlaceBeforeUnlessMinimized) {
  start({});
  auto& window = open("main");
  window.move_by_user({500, 400});
  EXPECT_EQ(state("main"), (WindowState{1440, 900, 500, 400, 240, 90, false, true, true, false}));
  window.minimized = true;
  window.move_by_user({-32000, -32000});
  EXPECT_EQ(state("main").x, 500);
  EXPECT_EQ(state("main").prev_x, 240);
}

// Only sizes seen while neither maximized nor minimized are kept. 1000 by 700 stays after the
// window fills the display at 1920 by 1080 and then shrinks to 160 by 30 while minimized.
TEST_F(KeeperTest, ChangesOfSizeInPlaceAreRemembered) {
  start({});
  auto& window = open("main");
  window.resize_by_user({1000, 700});
  EXPECT_EQ(state("main"), (WindowState{1000, 700, 240, 90, 0, 0, false, true, true, false}));
  window.maximized = true;
  window.resize_by_user({1920, 1080});
  window.maximized = false;
  window.minimized = true;
  window.resize_by_user({160, 30});
  EXPECT_EQ(state("main"), (WindowState{1000, 700, 240, 90, 0, 0, false, true, true, false}));
}

struct CloseCase {
  const char* name;
  bool maximized;
  bool minimized;
  bool visible;
  WindowState after;
};

class CloseRequest : public KeeperTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(CloseRequest, TakesWhatTheWindowShows) {
  const auto& c = GetParam();
  start({});
  auto& window = open("main");
  // Set directly, without events, so whatever the state shows has to come from reading the window
  // at the close.
  window.size = {1000, 700};
  window.position = {300, 200};
  window.maximized = c.maximized;
  window.minimized = c.minimized;
  window.visible = c.visible;
  window.press_close();
  EXPECT_EQ(state("main"), c.after);
}

// In place, the close takes 1000 by 700 at (300, 200). Maximized, it keeps the created size and
// place and only sets maximized. Minimized, everything stays as created. Hidden, it takes nothing,
// not even the maximized flag.
INSTANTIATE_TEST_SUITE_P(
    Windows, CloseRequest,
    testing::Values(CloseCase{"InPlace", false, false, true,
                              WindowState{1000, 700, 300, 200, 0, 0, false, true, true, false}},
                    CloseCase{"MaximizedKeepsItsEarlierSizeAndPlace", true, false, true,
                              WindowState{1440, 900, 240, 90, 0, 0, true, true, true, false}},
                    CloseCase{"MinimizedKeepsItsEarlierSizeAndPlace", false, true, true,
                              as_created},
                    // Hidden by the close sequence already: nothing it shows is its place.
                    CloseCase{"Hidden", true, false, false, as_created}),
    [](const auto& each) { return std::string(each.param.name); });

// Opening moves the window to its earlier place (300, 200), and the manager then fills the
// display. That resize comes while maximized and is ignored. The close of a maximized window keeps
// width, height, prev_x and prev_y, so the saved state comes out unchanged and the place to
// unmaximize to survives another run.
TEST_F(KeeperTest, AMaximizedWindowKeepsItsEarlierPlaceRunAfterRun) {
  start({{"main", WindowState{1000, 700, 0, 0, 300, 200, true, true, true, false}}});
  auto& window = open("main");
  // The window manager shows it maximized, at the top left.
  window.resize_by_user({1920, 1080});
  window.move_by_user({0, 0});
  window.press_close();
  EXPECT_EQ(state("main"), (WindowState{1000, 700, 0, 0, 300, 200, true, true, true, false}));
}

// window-2's size is set without an event, yet its state holds 1000 by 700, so the exit reads each
// open window. window-7 has no window and is still written, and the file text must equal
// serialize_states of the keeper's states.
TEST_F(KeeperTest, TheExitWritesEveryStateAndKeepsUnusedOnes) {
  const WindowState unused{800, 600, 1, 2, 3, 4, false, false, false, true};
  start({{"window-7", unused}});
  auto& main = open("main");
  main.move_by_user({100, 50});
  auto& second = open("window-2");
  second.size = {1000, 700};
  ASSERT_EQ(app_.run(), 0);
  EXPECT_EQ(
      read_states(file_),
      (WindowStates{{"main", WindowState{1440, 900, 100, 50, 240, 90, false, true, true, false}},
                    {"window-2", WindowState{1000, 700, 240, 90, 0, 0, false, true, true, false}},
                    {"window-7", unused}}));
  EXPECT_EQ(contents(file_), serialize_states(keeper_->states()));
}

TEST_F(KeeperTest, AnUnwritableFileIsNeitherReportedNorFatal) {
  // A directory stands where the file should be.
  fs::create_directories(file_);
  // The write at exit fails because of the directory; run() still returns 0, and the directory is
  // left as it was.
  start({});
  open("main");
  ASSERT_EQ(app_.run(), 0);
  EXPECT_TRUE(fs::is_directory(file_));
}

} // namespace
} // namespace platform::window_state
