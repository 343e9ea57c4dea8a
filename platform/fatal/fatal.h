// Fatal errors: a broken invariant or a missing system facility ends the
// process at once, with one line on standard error.
#pragma once

#include <string_view>

namespace platform {

// Writes `message` and a line break to standard error, then aborts.
[[noreturn]] void fatal(std::string_view message) noexcept;

} // namespace platform
