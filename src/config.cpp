#include "src/config.h"

#include "src/identifier.h"

namespace vantorine {

std::string permission_identifier(Access access, std::string_view command) {
  std::string identifier = access == Access::Allow ? "allow-" : "deny-";
  for (const char c : command) {
    identifier += c == '_' ? '-' : c;
  }
  return identifier;
}

std::expected<Config, std::string> Config::assemble(const BuildSettings& settings) {
  auto version = platform::semver::Version::parse(settings.version);
  if (!version) {
    return std::unexpected("the app's version isn't usable: " + version.error());
  }

  Config config;
  config.identity = Identity{
      .product_name = "Vantorine",
      .version = std::move(*version),
      .identifier = std::string(app_identifier),
      .package_name = "vantorine-desktop",
      .description =
          "Vantorine's desktop app: the web app's dashboard and editor in their own windows",
      .authors = {},
  };
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"};
  config.built_in_pages = {"/index.html"};

  config.services = nlohmann::json::object();
  config.services[std::string(url_scheme_service)] = {
      {"desktop", {{"schemes", nlohmann::json::array({"vantorine"})}}}};
  // Without a release host the build has no feed of its own.
  config.services[std::string(updater_service)] = {
      {"endpoints", settings.release_host.empty()
                        ? nlohmann::json::array()
                        : nlohmann::json::array({"https://" + settings.release_host +
                                                 "/desktop/stable/latest.json"})},
      {"pubkey", settings.updater_pubkey},
      {"dangerousInsecureTransportProtocol", false},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}},
  };

  for (const std::string_view command : page_commands) {
    for (const Access access : {Access::Allow, Access::Deny}) {
      config.permissions.push_back(Permission{
          .identifier = permission_identifier(access, command),
          .command = std::string(command),
          .access = access,
      });
    }
  }
  return config;
}

} // namespace vantorine
