// The browser opener: opens an address with the system's default handler.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace platform::opener {

// Told how the system's opener ended: an error names its failure status.
using OnExit = std::function<void(std::expected<void, std::string>)>;

// Starts the system's opener on `url` (Linux: xdg-open, started directly, so
// it honours $BROWSER; macOS: open). A few openers run at a time, since each
// may run as long as the browser does; later addresses wait, in order, and
// start as earlier openers end. Returns once the opener has started or the
// address waits. `on_exit`, if given, is called with how the opener ended
// (or why a waiting address could not start), on a thread of the opener's.
// Fails when the opener can't be started, when too many addresses already
// wait, or for an empty address or one that would read as an option.
[[nodiscard]] std::expected<void, std::string> open(std::string_view url, OnExit on_exit = {});

} // namespace platform::opener
