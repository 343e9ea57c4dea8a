#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vantorine::shell::detail {

// "{seconds} [{tag}] {message}" and a line break; seconds since the Unix
// epoch, 0 for a clock that reads earlier.
[[nodiscard]] std::string log_line(std::chrono::system_clock::time_point now, std::string_view tag,
                                   std::string_view message);

} // namespace vantorine::shell::detail
