#include "src/config.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace vantorine {
namespace {

BuildSettings test_settings() {
  return BuildSettings{.version = "0.1.0",
                       .site_url = "https://site.test",
                       .release_host = "releases.test",
                       .updater_pubkey = "KEY"};
}

TEST(Config, HoldsTheIdentityIconsAndPages) {
  const auto config = Config::assemble();
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->identity.product_name, "Vantorine");
  EXPECT_EQ(config->identity.version.to_string(), "0.1.0");
  EXPECT_EQ(config->identity.identifier, "app.vantorine.desktop");
  EXPECT_EQ(config->identity.package_name, "vantorine-desktop");
  EXPECT_EQ(config->identity.description,
            "Vantorine's desktop app: the web app's dashboard and editor in their own windows");
  EXPECT_TRUE(config->identity.authors.empty());
  EXPECT_EQ(config->icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                     "icons/128x128@2x.png", "icons/icon.icns",
                                                     "icons/icon.ico"}));
  EXPECT_EQ(config->built_in_pages, std::vector<std::string>{"/index.html"});
  EXPECT_FALSE(config->content_security_policy.has_value());
}

TEST(Config, HoldsTheServicesSettingsFromTheBuildSettings) {
  const auto config = Config::assemble(test_settings());
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->services, nlohmann::json::parse(R"({
    "url-scheme": {"desktop": {"schemes": ["vantorine"]}},
    "updater": {
      "endpoints": ["https://releases.test/desktop/stable/latest.json"],
      "pubkey": "KEY",
      "dangerousInsecureTransportProtocol": false,
      "requireSignedVersion": true,
      "windows": {"installMode": "passive"}
    }
  })"));
}

struct VersionCase {
  const char* name;
  const char* version;
};

class MalformedVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(MalformedVersion, FailsTheAssembly) {
  BuildSettings settings = test_settings();
  settings.version = GetParam().version;
  const auto config = Config::assemble(settings);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(),
            "the app's version isn't usable: \"" + settings.version +
                "\" isn't a semantic version: expected MAJOR.MINOR.PATCH, found \"" +
                settings.version + "\"");
}

INSTANTIATE_TEST_SUITE_P(Versions, MalformedVersion,
                         testing::Values(VersionCase{"Empty", ""}, VersionCase{"TwoParts", "0.1"},
                                         VersionCase{"Word", "latest"}),
                         [](const auto& test) { return std::string(test.param.name); });

struct CommandCase {
  const char* command;
  const char* allow;
};

class Permissions : public testing::TestWithParam<CommandCase> {};

TEST_P(Permissions, AllowAndDenyEachCommand) {
  const std::string command = GetParam().command;
  const std::string allow = GetParam().allow;
  const std::string deny = "deny-" + allow.substr(std::string_view("allow-").size());
  EXPECT_EQ(permission_identifier(Access::Allow, command), allow);
  EXPECT_EQ(permission_identifier(Access::Deny, command), deny);

  const auto config = Config::assemble(test_settings());
  ASSERT_TRUE(config.has_value());
  const auto& list = config->permissions;
  EXPECT_EQ(std::ranges::count(list, Permission{allow, command, Access::Allow}), 1);
  EXPECT_EQ(std::ranges::count(list, Permission{deny, command, Access::Deny}), 1);
}

const CommandCase commands[] = {
    {"app_sign_in_start", "allow-app-sign-in-start"},
    {"app_sign_in_state", "allow-app-sign-in-state"},
    {"app_sign_in_take", "allow-app-sign-in-take"},
    {"app_open_window", "allow-app-open-window"},
    {"app_open_external", "allow-app-open-external"},
    {"app_window_minimize", "allow-app-window-minimize"},
    {"app_window_toggle_maximize", "allow-app-window-toggle-maximize"},
    {"app_window_close", "allow-app-window-close"},
    {"app_window_is_maximized", "allow-app-window-is-maximized"},
    {"app_update_ready", "allow-app-update-ready"},
    {"app_update_install", "allow-app-update-install"},
    {"app_connect_status", "allow-app-connect-status"},
    {"app_connect_open", "allow-app-connect-open"},
};

INSTANTIATE_TEST_SUITE_P(Commands, Permissions, testing::ValuesIn(commands),
                         [](const auto& test) { return std::string(test.param.command); });

TEST(Permissions, ListEveryCommandOnceInOrderAndNothingElse) {
  ASSERT_EQ(page_commands.size(), std::size(commands));
  for (std::size_t i = 0; i < page_commands.size(); ++i) {
    EXPECT_EQ(page_commands[i], commands[i].command);
  }
  const auto config = Config::assemble(test_settings());
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->permissions.size(), 2 * std::size(commands));
}

std::string base64_decode(std::string_view text) {
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
    return "?";
  }
  bytes.resize(length);
  return bytes;
}

// The key the build compiles in must be a minisign public key file in base64:
// a comment line and a line holding "Ed", an 8-byte key id and 32 key bytes.
TEST(UpdaterKey, IsAMinisignPublicKeyFile) {
  const std::string key = built_in_settings().updater_pubkey;
  EXPECT_EQ(key.size(), 152u);
  const std::string file = base64_decode(key);
  const auto line_break = file.find('\n');
  ASSERT_NE(line_break, std::string::npos) << file;
  EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
  std::string key_line = file.substr(line_break + 1);
  if (key_line.ends_with('\n')) {
    key_line.pop_back();
  }
  const std::string key_bytes = base64_decode(key_line);
  EXPECT_EQ(key_bytes.size(), 42u);
  EXPECT_TRUE(key_bytes.starts_with("Ed"));
}

} // namespace
} // namespace vantorine
