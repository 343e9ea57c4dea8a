// The entry point of each program. A program built for another site or
// another key gives its own values as compile definitions (see
// vantorine_program_settings in CMakeLists.txt).
#include "src/startup.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto settings = vantorine::BuildSettings::configured();
#ifdef VANTORINE_SITE_ADDRESS
  settings.site_url = VANTORINE_SITE_ADDRESS;
#endif
#ifdef VANTORINE_UPDATER_KEY
  settings.updater_pubkey = VANTORINE_UPDATER_KEY;
#endif
  // A program without a release feed of its own finds updates only where
  // VANTORINE_APP_UPDATE_URL points.
#ifdef VANTORINE_NO_RELEASE_FEED
  settings.release_host.clear();
#endif
  // Only the end-to-end program shortens the update cycle's waits, from the
  // environment of a test run.
#ifdef VANTORINE_TEST_TIMINGS
  const auto seconds = [](const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr ? std::max(0L, std::strtol(value, nullptr, 10)) : 0L;
  };
  settings.update_interval_seconds = seconds("VANTORINE_TEST_UPDATE_INTERVAL");
  settings.low_speed_window_seconds = seconds("VANTORINE_TEST_LOW_SPEED_WINDOW");
#endif
  return vantorine::run(args, settings);
}
