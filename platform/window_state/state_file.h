// The window-state file: each window's size, place and maximized state,
// filed under the window's label.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace platform::window_state {

// Sizes and places are in physical (device) pixels. The last three members
// are not remembered by the keeper; they are kept as read.
struct WindowState {
  std::uint32_t width = 0; // inner size
  std::uint32_t height = 0;
  std::int32_t x = 0; // the outer top-left corner
  std::int32_t y = 0;
  std::int32_t prev_x = 0; // where the corner was before the last move
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// A window that has no saved state yet gets this one, and a saved state
// equal to it counts as none.
inline constexpr WindowState default_state{};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

inline constexpr std::string_view state_file_name = ".window-state.json";

// Reads the file's text. Every state needs all ten members with the right
// types and ranges; other members are ignored. Text that is not of this form
// (not JSON, a member missing or out of range, a name given twice) reads as
// no states at all.
[[nodiscard]] WindowStates parse_states(std::string_view text);

// The file's text: two spaces per level, the ten members of each state in
// their order, no line break after the last brace.
[[nodiscard]] std::string serialize_states(const WindowStates& states);

// A missing or unreadable file reads as no states.
[[nodiscard]] WindowStates read_states(const std::filesystem::path& file);

// Creates the directory if needed and replaces the file whole: the text goes
// to a temporary file beside it, is flushed to the disk and renamed over the
// old file, so a crash or a full disk leaves the previous file as it was.
[[nodiscard]] std::expected<void, std::string> write_states(const std::filesystem::path& file,
                                                            const WindowStates& states);

} // namespace platform::window_state
