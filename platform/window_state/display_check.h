// Whether a saved place is still on one of the displays connected now.
#pragma once

#include <cstdint>
#include <span>

namespace platform::window_state {

// A rectangle on the desktop, in physical pixels; wide enough for any saved
// place plus any saved size.
struct Rectangle {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// True when at least one corner of `window` lies inside one of `displays`
// (a display holds its left and top edges, not its right and bottom ones).
[[nodiscard]] bool on_some_display(const Rectangle& window, std::span<const Rectangle> displays);

} // namespace platform::window_state
