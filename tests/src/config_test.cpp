/*
 * Checks that Config::assemble turns build settings into the app's configuration. The build's own
 * settings must give the product identity and the single URL scheme. The test settings must give
 * an updater whose feed URL comes from the release host, with every insecure option off. A
 * malformed version must fail with a message that quotes it. A last test decodes the compiled-in
 * updater key, base64 inside base64, and checks that it has the layout of a minisign public key
 * file.
 */
#include "src/config.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace vantorine {
namespace {

// Fixed settings that don't depend on the build, so tests can predict the endpoint and the key;
// "KEY" is only compared as text and is never decoded.
BuildSettings test_settings() {
  return BuildSettings{.version = "0.1.0",
                       .site_url = "https://site.test",
                       .release_host = "releases.test",
                       .updater_pubkey = "KEY"};
}

TEST(Config, HoldsTheIdentityAndTheScheme) {
  // Uses the build's configured settings, so these are the values the shipped app carries, not the
  // test's.
  const auto config = Config::assemble(BuildSettings::configured());
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->identity.product_name, "Vantorine");
  EXPECT_EQ(config->identity.version.to_string(), "0.1.0");
  EXPECT_EQ(config->identity.identifier, "app.vantorine.desktop");
  EXPECT_EQ(config->schemes, std::vector<std::string>{"vantorine"});
}

TEST(Config, HoldsTheUpdaterSettingsFromTheBuildSettings) {
  const auto config = Config::assemble(test_settings());
  ASSERT_TRUE(config.has_value()) << config.error();
  const auto& updater = config->updater;
  EXPECT_EQ(updater.endpoints,
            std::vector<std::string>{"https://releases.test/desktop/stable/latest.json"});
  EXPECT_EQ(updater.pubkey, "KEY");
  EXPECT_FALSE(updater.dangerous_insecure_transport_protocol);
  EXPECT_FALSE(updater.dangerous_accept_invalid_certs);
  EXPECT_FALSE(updater.dangerous_accept_invalid_hostnames);
  EXPECT_TRUE(updater.require_signed_version);
  EXPECT_FALSE(updater.allow_downgrades);
}

TEST(Config, WithoutAReleaseHostHasNoFeedOfItsOwn) {
  BuildSettings settings = test_settings();
  // An empty host gives an empty endpoint list, not a URL with an empty host.
  settings.release_host.clear();
  const auto config = Config::assemble(settings);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_TRUE(config->updater.endpoints.empty());
}

struct VersionCase {
  const char* name;
  const char* version;
};

// Each parameter replaces only the version in otherwise valid settings, so any failure can come
// only from the version.
class MalformedVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(MalformedVersion, FailsTheAssembly) {
  BuildSettings settings = test_settings();
  settings.version = GetParam().version;
  const auto config = Config::assemble(settings);
  ASSERT_FALSE(config.has_value());
  // The bad text appears twice, once after each prefix; for "0.1" both quoted parts hold "0.1",
  // and for "" both are empty quotes.
  EXPECT_EQ(config.error(),
            "the app's version isn't usable: \"" + settings.version +
                "\" isn't a semantic version: expected MAJOR.MINOR.PATCH, found \"" +
                settings.version + "\"");
}

INSTANTIATE_TEST_SUITE_P(Versions, MalformedVersion,
                         testing::Values(VersionCase{"Empty", ""}, VersionCase{"TwoParts", "0.1"},
                                         VersionCase{"Word", "latest"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Decodes padded, standard-alphabet base64 with libsodium. The output buffer is as long as the
// input, which is enough because decoding never lengthens text. On failure it returns "?", so the
// caller's later checks fail instead of the test crashing.
std::string base64_decode(std::string_view text) {
  std::string bytes(text.size(), '\0');
  std::size_t length = 0;
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
    return "?";
  }
  // libsodium reports how many bytes it wrote; the buffer is cut down to that count.
  bytes.resize(length);
  return bytes;
}

// The key the build compiles in must be a minisign public key file in base64:
// a comment line and a line holding "Ed", an 8-byte key id and 32 key bytes.
TEST(UpdaterKey, IsAMinisignPublicKeyFile) {
  const std::string key = BuildSettings::configured().updater_pubkey;
  // 152 base64 characters decode to at most 114 bytes, enough for the comment line and the base64
  // key line.
  EXPECT_EQ(key.size(), 152u);
  const std::string file = base64_decode(key);
  const auto line_break = file.find('\n');
  ASSERT_NE(line_break, std::string::npos) << file;
  EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
  // The second line is base64 itself; its trailing newline is dropped so that the decoder sees
  // only base64 characters.
  std::string key_line = file.substr(line_break + 1);
  if (key_line.ends_with('\n')) {
    key_line.pop_back();
  }
  const std::string key_bytes = base64_decode(key_line);
  // 2 bytes of "Ed" + an 8-byte key id + 32 key bytes = 42 bytes.
  EXPECT_EQ(key_bytes.size(), 42u);
  EXPECT_TRUE(key_bytes.starts_with("Ed"));
}

} // namespace
} // namespace vantorine
