// The entry point of each program. A program built for another site or
// another key gives its own values as compile definitions (see
// vantorine_program_settings in CMakeLists.txt).
#include "src/startup.h"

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
  return vantorine::run(args, settings);
}
