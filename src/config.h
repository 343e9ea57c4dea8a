// The built-in configuration: everything the application knows about itself,
// assembled once at start-up and read-only afterwards.
#pragma once

#include "platform/semver/semver.h"
#include "platform/updater/updater.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vantorine {

// What a program compiles in, so that one program can be built for another
// site: each program's main.cpp starts from the configured settings and may
// replace some.
struct BuildSettings {
  std::string version;        // the project's version, as text
  std::string site_url;       // VANTORINE_SITE_URL
  std::string release_host;   // VANTORINE_RELEASE_HOST; empty: no feed of its own
  std::string updater_pubkey; // VANTORINE_UPDATER_PUBKEY
  // Only the end-to-end program sets these (from its environment), so that
  // its tests need not wait hours between update checks or a minute for a
  // stalled transfer: seconds, 0 for the built-in values.
  long update_interval_seconds = 0;
  long low_speed_window_seconds = 0;

  // The values of this build's CMake settings.
  [[nodiscard]] static BuildSettings configured();
};

struct Identity {
  std::string product_name;
  platform::semver::Version version;
  std::string identifier;
};

struct Config {
  Identity identity;
  std::vector<std::string> schemes; // the URL schemes whose links the application takes
  platform::updater::Settings updater;

  // Fails when the version is not a semantic version.
  [[nodiscard]] static std::expected<Config, std::string> assemble(const BuildSettings& settings);
};

} // namespace vantorine
