// The privileged move's command text, built portably so that it is tested
// where it cannot run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::updater::detail {

// An AppleScript string literal: backslashes and double quotes escaped, the
// whole in double quotes.
[[nodiscard]] std::string applescript_quote(std::string_view text);

// A single-quoted shell word; each single quote becomes '\''.
[[nodiscard]] std::string shell_quote(std::string_view text);

// The shell command that swaps the bundle with the new one (or moves them
// with a backup when the swap is refused) and cleans up after itself.
[[nodiscard]] std::string privileged_swap_command(const std::filesystem::path& bundle,
                                                  const std::filesystem::path& new_bundle,
                                                  const std::filesystem::path& backup);

// "do shell script {command} with administrator privileges".
[[nodiscard]] std::string privileged_swap_script(const std::filesystem::path& bundle,
                                                 const std::filesystem::path& new_bundle,
                                                 const std::filesystem::path& backup);

} // namespace platform::updater::detail
