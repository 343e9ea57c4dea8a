/*
 * Tests reading, parsing, serializing and writing the window state file, a JSON object that maps
 * each window label to a state of ten members. Reading is all or nothing: any of these gives no
 * states at all: a missing or malformed file, or a state with a missing, duplicate, wrongly typed
 * or out-of-range member. Extra members are ignored. Serializing gives exact text ordered by label
 * with two-space indents, and parse_states reads that text back unchanged. Writing creates missing
 * folders and leaves no temporary file; on failure it returns an error and the previous file stays
 * whole.
 */
#include "platform/window_state/state_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace platform::window_state {
namespace {

namespace fs = std::filesystem;

// A state as the file gives it, with its members in the file's order.
std::string state_text(std::string_view width = "2880", std::string_view x = "-40",
                       std::string_view extra = "") {
  // extra goes after fullscreen and before the closing brace, so a case can add a member; with all
  // defaults the text parses to read_state.
  return std::string(R"({"width": )") + std::string(width) + R"(, "height": 1800, "x": )" +
         std::string(x) +
         R"(, "y": 60, "prev_x": 10, "prev_y": 20, "maximized": true, "visible": false, )"
         R"("decorated": true, "fullscreen": false)" +
         std::string(extra) + "}";
}

// The WindowState that state_text() gives with its defaults: width, height, x, y, prev_x, prev_y,
// maximized, visible, decorated, fullscreen.
const WindowState read_state{2880, 1800, -40, 60, 10, 20, true, false, true, false};

fs::path scratch_directory() {
  std::string pattern = (fs::temp_directory_path() / "window-state-test-XXXXXX").string();
  // mkdtemp returns null when it can't make the directory; the EXPECT records that, but the test
  // goes on.
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return made;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An empty states map is what a rejected file must yield.
struct ReadCase {
  const char* name;
  std::optional<std::string> file; // none: there is no file
  WindowStates states;
};

class ReadFile : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadFile, TakesWholeStatesOrNothing) {
  const auto& c = GetParam();
  const auto directory = scratch_directory();
  const auto file = directory / state_file_name;
  // No file is written when the case has none, which covers the missing file.
  if (c.file) {
    std::ofstream(file, std::ios::binary) << *c.file;
  }
  EXPECT_EQ(read_states(file), c.states);
  fs::remove_all(directory);
}

// Widths must be whole non-negative numbers that fit in 32 unsigned bits, so 4294967295 is taken
// while 4294967296, -1, 1440.5 and "2880" are not. Positions must fit in a signed 32-bit int, and
// flags must be true or false. One bad entry loses the good main state too, whether it is window-2
// lacking fullscreen or the number 5 under the label x.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadFile,
    testing::Values(
        ReadCase{"Missing", std::nullopt, {}}, ReadCase{"Empty", "", {}},
        ReadCase{"NotJson", "{\"main\": {\"width\": ", {}}, ReadCase{"NotAnObject", "[1, 2]", {}},
        ReadCase{"NoStates", "{}", {}},
        ReadCase{"OneState", "{\"main\": " + state_text() + "}", {{"main", read_state}}},
        ReadCase{"TwoStates",
                 "{\"window-2\": " + state_text() + ", \"main\": " + state_text() + "}",
                 {{"main", read_state}, {"window-2", read_state}}},
        ReadCase{"MembersInAnotherOrder",
                 R"({"main": {"fullscreen": false, "decorated": true, "visible": false,
                    "maximized": true, "prev_y": 20, "prev_x": 10, "y": 60, "x": -40,
                    "height": 1800, "width": 2880}})",
                 {{"main", read_state}}},
        ReadCase{"StateLackingOneMember",
                 "{\"main\": " + state_text() + R"(, "window-2": {"width": 1, "height": 1,
                    "x": 0, "y": 0, "prev_x": 0, "prev_y": 0, "maximized": false,
                    "visible": true, "decorated": true}})",
                 {}},
        ReadCase{"ExtraMemberIsIgnored",
                 "{\"main\": " + state_text("2880", "-40", R"(, "always_on_top": true)") + "}",
                 {{"main", read_state}}},
        ReadCase{"StateThatIsNotAnObject", "{\"main\": " + state_text() + ", \"x\": 5}", {}},
        ReadCase{"NegativeWidth", "{\"main\": " + state_text("-1") + "}", {}},
        ReadCase{"WidthBeyond32Bits", "{\"main\": " + state_text("4294967296") + "}", {}},
        ReadCase{
            "LargestWidth",
            "{\"main\": " + state_text("4294967295") + "}",
            {{"main", WindowState{4294967295U, 1800, -40, 60, 10, 20, true, false, true, false}}}},
        ReadCase{"FractionalWidth", "{\"main\": " + state_text("1440.5") + "}", {}},
        ReadCase{"WidthAsText", "{\"main\": " + state_text("\"2880\"") + "}", {}},
        ReadCase{"PositionBelowTheRange", "{\"main\": " + state_text("1", "-2147483649") + "}", {}},
        ReadCase{"PositionAboveTheRange", "{\"main\": " + state_text("1", "2147483648") + "}", {}},
        ReadCase{"SmallestPosition",
                 "{\"main\": " + state_text("2880", "-2147483648") + "}",
                 {{"main", WindowState{2880, 1800, -2147483647 - 1, 60, 10, 20, true, false, true,
                                       false}}}},
        ReadCase{"FlagAsNumber",
                 R"({"main": {"width": 1, "height": 1, "x": 0, "y": 0, "prev_x": 0,
                    "prev_y": 0, "maximized": 1, "visible": true, "decorated": true,
                    "fullscreen": false}})",
                 {}},
        // Which of two states was meant can't be told.
        ReadCase{"DuplicateLabel",
                 "{\"main\": " + state_text() + ", \"main\": " + state_text("100") + "}",
                 {}},
        ReadCase{"DuplicateMember",
                 "{\"main\": " + state_text("2880", "-40", R"(, "width": 100)") + "}",
                 {}},
        // Kept as it is, and written back so; the keeper counts it as none.
        ReadCase{"DefaultState",
                 R"({"main": {"width": 0, "height": 0, "x": 0, "y": 0, "prev_x": 0,
                    "prev_y": 0, "maximized": false, "visible": true, "decorated": true,
                    "fullscreen": false}})",
                 {{"main", default_state}}}),
    [](const auto& each) { return std::string(each.param.name); });

TEST(WriteFile, WritesTheExactText) {
  // window-2 is listed first but main is written first. -2147483647 - 1 spells the smallest int,
  // because 2147483648 alone doesn't fit in int.
  const WindowStates states = {
      {"window-2", {1000, 700, 300, 200, 240, 90, false, true, true, false}},
      {"main", {2880, 1800, -2147483647 - 1, 0, 10, 20, true, false, false, true}},
  };
  // Two-space indents, one member per line in the fixed order from width to fullscreen, and no
  // newline after the closing brace.
  const std::string expected = R"({
  "main": {
    "width": 2880,
    "height": 1800,
    "x": -2147483648,
    "y": 0,
    "prev_x": 10,
    "prev_y": 20,
    "maximized": true,
    "visible": false,
    "decorated": false,
    "fullscreen": true
  },
  "window-2": {
    "width": 1000,
    "height": 700,
    "x": 300,
    "y": 200,
    "prev_x": 240,
    "prev_y": 90,
    "maximized": false,
    "visible": true,
    "decorated": true,
    "fullscreen": false
  }
})";
  EXPECT_EQ(serialize_states(states), expected);
  // An empty map is written as {} with no line breaks.
  EXPECT_EQ(serialize_states({}), "{}");
  EXPECT_EQ(parse_states(expected), states);

  const auto directory = scratch_directory();
  // Two folders that don't exist yet, which write_states must create.
  const auto file = directory / "missing" / "folders" / state_file_name;
  ASSERT_TRUE(write_states(file, states));
  EXPECT_EQ(contents(file), expected);
  // The temporary file is gone: only the state file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  fs::remove_all(directory);
}

// Leaves the previous file whole and no temporary file behind.
void expect_previous_file_kept(const fs::path& file, const std::string& previous) {
  EXPECT_EQ(contents(file), previous);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(WriteFile, AFullDiskKeepsThePreviousFile) {
  const auto directory = scratch_directory();
  const auto file = directory / state_file_name;
  const WindowStates before = {{"main", read_state}};
  ASSERT_TRUE(write_states(file, before));
  const auto previous = contents(file);

  WindowStates many;
  // 198 states, far more text than the 1024-byte limit below allows.
  for (int n = 2; n < 200; ++n) {
    many.emplace("window-" + std::to_string(n), read_state);
  }
  // A file size limit stands in for a full disk: the write stops part way.
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
  // With SIGXFSZ ignored, a write past the file size limit fails with an error instead of ending
  // the process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = original;
  // Only the soft limit is lowered, so it can be raised back to original afterwards.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written = write_states(file, many);
  // The limit and the handler are restored before any ASSERT can return, so later tests don't run
  // under them.
  setrlimit(RLIMIT_FSIZE, &original);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("couldn't write ")) << written.error();
  expect_previous_file_kept(file, previous);
  fs::remove_all(directory);
}

TEST(WriteFile, AFileThatCantBeReplacedStaysAsItWas) {
  const auto directory = scratch_directory();
  // A directory where the file should be: the rename over it fails.
  const auto file = directory / state_file_name;
  fs::create_directory(file);
  const auto written = write_states(file, {{"main", read_state}});
  ASSERT_FALSE(written);
  EXPECT_TRUE(fs::is_directory(file));
  // The only entry is the directory standing in for the file, so no temporary file was left beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);
  fs::remove_all(directory);
}

} // namespace
} // namespace platform::window_state
