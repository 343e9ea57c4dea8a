/*
 * Turns the compiled-in build settings into the application's configuration: configured() copies
 * the generated values, and assemble() checks the version, then fixes the identity, the one URL
 * scheme and the updater settings.
 */
#include "src/config.h"

#include "generated/build_settings.h"
#include "src/identifier.h"
#include "src/site.h"

namespace vantorine {

BuildSettings BuildSettings::configured() {
  return BuildSettings{
      .version = std::string(generated::version),
      .site_url = std::string(generated::site_url),
      .release_host = std::string(generated::release_host),
      .updater_pubkey = std::string(generated::updater_pubkey),
  };
}

std::expected<Config, std::string> Config::assemble(const BuildSettings& settings) {
  // Parsed first, so a version that isn't semantic yields only the error, with its reason after
  // the prefix, and no partial Config.
  auto version = platform::semver::Version::parse(settings.version);
  if (!version) {
    return std::unexpected("the app's version isn't usable: " + version.error());
  }

  Config config;
  config.identity = Identity{
      .product_name = "Vantorine",
      .version = std::move(*version),
      .identifier = std::string(app_identifier),
  };
  config.schemes = {std::string(app_scheme)};

  // Without a release host the build has no feed of its own. The key is
  // base64 of a minisign public key file; nothing else is relaxed.
  config.updater = platform::updater::Settings{
      .endpoints = settings.release_host.empty()
                       ? std::vector<std::string>{}
                       : std::vector<std::string>{"https://" + settings.release_host +
                                                  "/desktop/stable/latest.json"},
      .pubkey = settings.updater_pubkey,
      .dangerous_insecure_transport_protocol = false,
      .dangerous_accept_invalid_certs = false,
      .dangerous_accept_invalid_hostnames = false,
      .require_signed_version = true,
      .allow_downgrades = false,
  };
  return config;
}

} // namespace vantorine
