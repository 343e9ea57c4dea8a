/*
 * Tests whether any corner of a window rectangle lies inside any display, with each display
 * holding only its left and top edges; 64-bit coordinates keep place plus size from overflowing.
 */
#include "platform/window_state/display_check.h"

#include <algorithm>
#include <array>

namespace platform::window_state {

namespace {

struct Point {
  std::int64_t x;
  std::int64_t y;
};

bool inside(const Point& point, const Rectangle& display) {
  return point.x >= display.x && point.x < display.x + display.width && point.y >= display.y &&
         point.y < display.y + display.height;
}

} // namespace

bool on_some_display(const Rectangle& window, std::span<const Rectangle> displays) {
  // With a display {0, 0, 1920, 1080}, a window at x 1920 misses it, while one at x 1900 keeps its
  // top-left corner inside.
  const std::array<Point, 4> corners{{
      {window.x, window.y},
      {window.x + window.width, window.y},
      {window.x, window.y + window.height},
      {window.x + window.width, window.y + window.height},
  }};
  return std::ranges::any_of(corners, [&](const Point& corner) {
    return std::ranges::any_of(displays,
                               [&](const Rectangle& display) { return inside(corner, display); });
  });
}

} // namespace platform::window_state
