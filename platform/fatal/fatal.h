// Fatal errors: a broken invariant or a missing system facility ends the
// process at once, through std::terminate, so that a terminate handler can
// record why before the standard report.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Writes `message` and a line break to standard error, then calls
// std::terminate.
[[noreturn]] void fatal(std::string_view message) noexcept;

// Why the process is ending, for a terminate handler: the message given to
// fatal(), else what the exception in flight says, else a general text.
[[nodiscard]] std::string fatal_description();

} // namespace platform
