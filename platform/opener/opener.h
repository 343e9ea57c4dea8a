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
// it honours $BROWSER; macOS: open) and returns once it has started; it is
// waited for on a thread of its own, since it may run as long as the browser
// does. `on_exit`, if given, is called on that thread. Fails when the opener
// can't be started, or for an empty address or one that would read as an
// option.
[[nodiscard]] std::expected<void, std::string> open(std::string_view url, OnExit on_exit = {});

} // namespace platform::opener
