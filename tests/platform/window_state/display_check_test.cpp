/*
 * Checks on_some_display, which the cases show is true when at least one window corner lies inside
 * some display. Rectangles read as x, y, width, height, and right and bottom edges are exclusive.
 * Cases cover windows hanging off edges, displays removed or placed at negative coordinates, and a
 * window covering a whole display. They also cover no displays at all, a zero-size window and
 * coordinates at the 32-bit limits.
 */
#include "platform/window_state/display_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::window_state {
namespace {

const std::vector<Rectangle> one_display = {{0, 0, 1920, 1080}};
// A second display to the right of the first, and one to its left.
const std::vector<Rectangle> two_displays = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
const std::vector<Rectangle> display_on_the_left = {{0, 0, 1920, 1080}, {-1280, 0, 1280, 1024}};

struct Case {
  const char* name;
  Rectangle window;
  std::vector<Rectangle> displays;
  bool on_display;
};

class DisplayCheck : public testing::TestWithParam<Case> {};

// Each case makes a single call, so the display list alone decides the result for an identical
// window; compare OnADisplayThatIsGone with OnTheSecondDisplay.
TEST_P(DisplayCheck, NeedsOneCornerOnAConnectedDisplay) {
  const auto& c = GetParam();
  EXPECT_EQ(on_some_display(c.window, c.displays), c.on_display);
}

// Worked corners: in OnlyTheBottomRightCornerInside, -1000+1010 and -800+810 give the corner
// (10,10), which lies inside. A window at x=1920 starts one column past a 1920-wide display and
// fails, while (1919,1079) is the last pixel inside and passes. BelowTheSecondDisplayOnly spans y
// 1030 to 1070, below the second display's height of 1024. Sizes of 4294967295 exceed the int
// range, and both extreme cases expect false.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, DisplayCheck,
    testing::Values(
        Case{"CentredOnOneDisplay", {240, 90, 1440, 900}, one_display, true},
        Case{"HangingOffTheLeftEdge", {-500, 100, 1000, 600}, one_display, true},
        Case{"HangingOffTheBottomRight", {1800, 1000, 1440, 900}, one_display, true},
        Case{"OnlyTheBottomRightCornerInside", {-1000, -800, 1010, 810}, one_display, true},
        Case{"OnADisplayThatIsGone", {2200, 100, 800, 600}, one_display, false},
        Case{"OnTheSecondDisplay", {2200, 100, 800, 600}, two_displays, true},
        Case{"SpanningBothDisplays", {1500, 100, 800, 600}, two_displays, true},
        Case{"BelowTheSecondDisplayOnly", {2200, 1030, 400, 40}, two_displays, false},
        Case{"OnADisplayToTheLeft", {-1000, 100, 800, 600}, display_on_the_left, true},
        Case{"LeftDisplayGone", {-1000, 100, 800, 600}, one_display, false},
        Case{"FarAboveTheScreen", {100, -3000, 1440, 900}, one_display, false},
        Case{"AtTheRightEdgeOfTheOnlyDisplay", {1920, 0, 800, 600}, one_display, false},
        Case{"AtTheRightEdgeWithADisplayBeyond", {1920, 0, 800, 600}, two_displays, true},
        Case{"LastPixelOfTheDisplay", {1919, 1079, 800, 600}, one_display, true},
        // The corners count, not the area: a window larger than the display
        // all round has none of them on it.
        Case{
            "CoveringTheDisplayWithEveryCornerOutside", {-10, -10, 2000, 1200}, one_display, false},
        Case{"NoDisplays", {240, 90, 1440, 900}, {}, false},
        Case{"LargestNumbersOfTheFile",
             {2147483647, 2147483647, 4294967295, 4294967295},
             one_display,
             false},
        Case{"SmallestNumbersOfTheFile",
             {-2147483648LL, -2147483648LL, 4294967295, 4294967295},
             one_display,
             false},
        Case{"ZeroSizeOnTheDisplay", {100, 100, 0, 0}, one_display, true}),
    [](const auto& each) { return std::string(each.param.name); });

} // namespace
} // namespace platform::window_state
