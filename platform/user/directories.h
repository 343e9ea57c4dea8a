// The user's own directories, as the operating system and the environment
// name them, for files that live per user: the log, the window-state file,
// the companion app's folder.
#pragma once

#include <string>

namespace platform::user {

// Where per-user files live depends on the operating system.
enum class System { MacOS, Linux };
#if defined(__APPLE__)
inline constexpr System this_system = System::MacOS;
#else
inline constexpr System this_system = System::Linux;
#endif

// The parts of the user's environment that place files; empty when unknown.
struct Directories {
  std::string home;
  std::string xdg_data_home;
  std::string xdg_config_home;
};

// Reads them now: the home directory from HOME, else the user's account
// entry; XDG_DATA_HOME and XDG_CONFIG_HOME as they are set.
[[nodiscard]] Directories directories();

} // namespace platform::user
