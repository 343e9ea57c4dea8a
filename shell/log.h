// The run-time log: one plain-text line per event, appended to "app.log".
#pragma once

#include "platform/user/directories.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorine::shell {

// Appends "{seconds} [{tag}] {message}" and a line break to the file at
// `path`, creating the file and its missing directories. The whole line goes
// out in one append, so lines written at the same moment never mix. Every
// failure is silent and costs only this line; no handle stays open.
void append(const std::filesystem::path& path, std::string_view tag,
            std::string_view message) noexcept;

// Where the log lives depends on the operating system and the user's directories.
using System = platform::user::System;
using platform::user::this_system;
using UserDirectories = platform::user::Directories;
inline UserDirectories user_directories() {
  return platform::user::directories();
}

// The log file of the application `identifier`: on macOS
// "~/Library/Logs/{identifier}/app.log", on Linux
// "{XDG data directory}/{identifier}/logs/app.log". Nothing when the home
// directory is unknown (and, on Linux, no absolute XDG_DATA_HOME is set):
// the application then runs without a log.
[[nodiscard]] std::optional<std::filesystem::path> log_file(std::string_view identifier,
                                                            const UserDirectories& directories,
                                                            System system = this_system);

} // namespace vantorine::shell
