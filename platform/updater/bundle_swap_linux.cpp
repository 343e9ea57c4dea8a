// Bundle moves on Linux: renameat2 with RENAME_EXCHANGE for the atomic swap.
// There is no privileged move here, so that tier always fails.
#include "platform/updater/detail/install.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

namespace platform::updater::detail {

std::error_code exchange_paths(const std::filesystem::path& first,
                               const std::filesystem::path& second) {
  if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

std::expected<void, std::string> system_privileged_swap(const std::filesystem::path&,
                                                        const std::filesystem::path&,
                                                        const std::filesystem::path&) {
  return std::unexpected(std::string(privileged_move_failed));
}

} // namespace platform::updater::detail
