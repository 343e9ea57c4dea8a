// The build settings of one program. Each program target compiles this file
// on its own, so that the end-to-end program can be pointed at the test site
// and its test key while the shipped one keeps the configured values.
#include "generated/build_settings.h"
#include "src/config.h"

#include <algorithm>
#include <cstdlib>

#ifndef VANTORINE_SITE_ADDRESS
#define VANTORINE_SITE_ADDRESS generated::site_url
#endif
#ifndef VANTORINE_UPDATER_KEY
#define VANTORINE_UPDATER_KEY generated::updater_pubkey
#endif

// A program without a release feed of its own finds updates only where
// VANTORINE_APP_UPDATE_URL points.
#ifdef VANTORINE_NO_RELEASE_FEED
#define VANTORINE_RELEASE_HOST_NAME ""
#else
#define VANTORINE_RELEASE_HOST_NAME generated::release_host
#endif

namespace vantorine {
namespace {

// A whole number of seconds from the environment of a test run, or 0.
[[maybe_unused]] long test_seconds(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? std::max(0L, std::strtol(value, nullptr, 10)) : 0;
}

} // namespace

BuildSettings built_in_settings() {
  return BuildSettings{
      .version = std::string(generated::version),
      .site_url = std::string(VANTORINE_SITE_ADDRESS),
      .release_host = std::string(VANTORINE_RELEASE_HOST_NAME),
      .updater_pubkey = std::string(VANTORINE_UPDATER_KEY),
#ifdef VANTORINE_TEST_TIMINGS
      .update_interval_seconds = test_seconds("VANTORINE_TEST_UPDATE_INTERVAL"),
      .low_speed_window_seconds = test_seconds("VANTORINE_TEST_LOW_SPEED_WINDOW"),
#endif
  };
}

} // namespace vantorine
