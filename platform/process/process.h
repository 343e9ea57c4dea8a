// Starting other programs and leaving them to run.
#pragma once

#include <asio/any_io_executor.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace platform::process {

// Starts `program` directly (no shell, no search of PATH) with no arguments,
// this process's working directory, environment and standard streams, and
// returns once it runs; it is not waited for. No other open file of this
// process reaches it. When it ends, it is reaped on `reaper`, so it never
// lingers as a zombie. Fails with the system's text for why it couldn't
// start, for example "No such file or directory".
[[nodiscard]] std::expected<void, std::string> start(const std::filesystem::path& program,
                                                     const asio::any_io_executor& reaper);

} // namespace platform::process
