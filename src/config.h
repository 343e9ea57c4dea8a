// The built-in configuration: everything the application knows about itself,
// assembled once at start-up and read-only afterwards.
#pragma once

#include "platform/semver/semver.h"

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorine {

// What a build compiles in; CMake cache variables give the defaults.
struct BuildSettings {
  std::string version;        // the project's version, as text
  std::string site_url;       // VANTORINE_SITE_URL
  std::string release_host;   // VANTORINE_RELEASE_HOST
  std::string updater_pubkey; // VANTORINE_UPDATER_PUBKEY
  // Only the end-to-end program sets these (from its environment), so that
  // its tests need not wait hours between update checks or a minute for a
  // stalled transfer: seconds, 0 for the built-in values.
  long update_interval_seconds = 0;
  long low_speed_window_seconds = 0;
};

// Defined by each program (src/program_settings.cpp), so that one program can
// be built for another site.
[[nodiscard]] BuildSettings built_in_settings();

// The page commands of the bridge, in the order the site capability grants them.
inline constexpr std::array<std::string_view, 13> page_commands = {
    "app_sign_in_start",          "app_sign_in_state",
    "app_sign_in_take",           "app_open_window",
    "app_open_external",          "app_window_minimize",
    "app_window_toggle_maximize", "app_window_close",
    "app_window_is_maximized",    "app_update_ready",
    "app_update_install",         "app_connect_status",
    "app_connect_open",
};

enum class Access { Allow, Deny };

// "allow-" or "deny-", then the command with every "_" replaced by "-".
[[nodiscard]] std::string permission_identifier(Access access, std::string_view command);

// One entry of the application's permission list: grants or refuses one command.
struct Permission {
  std::string identifier;
  std::string command;
  Access access = Access::Allow;
  friend bool operator==(const Permission&, const Permission&) = default;
};

struct Identity {
  std::string product_name;
  platform::semver::Version version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::vector<std::string> authors;
};

// The names under which the platform services find their settings.
inline constexpr std::string_view url_scheme_service = "url-scheme";
inline constexpr std::string_view updater_service = "updater";

struct Config {
  Identity identity;
  std::vector<std::string> icons;                     // bundle icons, in order
  std::vector<std::string> built_in_pages;            // served from memory: the start page
  std::optional<std::string> content_security_policy; // none is added to built-in pages
  nlohmann::json services;                            // the platform services' settings by name
  std::vector<Permission> permissions; // "allow-…" and "deny-…" for every page command

  // Fails when the version is not a semantic version.
  [[nodiscard]] static std::expected<Config, std::string>
  assemble(const BuildSettings& settings = built_in_settings());
};

} // namespace vantorine
