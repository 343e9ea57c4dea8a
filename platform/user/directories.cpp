// Depends on POSIX: getpwuid_r(3).
#include "platform/user/directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform::user {

namespace {

// Asks the account database for the current user's entry. Returns empty when there is no entry,
// when the lookup fails with anything but ERANGE, or when the entry has no home directory.
std::string home_from_account() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it sets no limit, so a fixed starting size is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small, so it is doubled and the lookup retried until the entry
  // fits.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  return found != nullptr && found->pw_dir != nullptr ? found->pw_dir : "";
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

} // namespace

Directories directories() {
  Directories found{.home = variable("HOME"),
                    .xdg_data_home = variable("XDG_DATA_HOME"),
                    .xdg_config_home = variable("XDG_CONFIG_HOME")};
  // An empty HOME is treated the same as an unset one.
  if (found.home.empty()) {
    found.home = home_from_account();
  }
  return found;
}

} // namespace platform::user
