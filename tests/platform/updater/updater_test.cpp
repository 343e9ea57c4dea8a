/*
 * Tests the updater end to end. They cover reading its settings from JSON, building it from
 * endpoint addresses, finding the bundle path and target keys, and checking for updates against a
 * local `TestServer` whose routes each test sets up. Separate suites use a Python TLS server and
 * silent sockets to cover certificate rules, size limits, stalls and stop requests. The download
 * tests verify the package signature. `ServerTest` gives each test a fresh server, signing key,
 * settings and environment. Tests edit those before calling `check`, because `check` builds a new
 * `Updater` from the current values on every call.
 */
#include "platform/updater/updater.h"
#include "release.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stop_token>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace platform::updater;
using nlohmann::json;
using updater_test::Response;
using updater_test::TestServer;
using vantorine::release::SecretKey;

// The whole error when every address answered, but each with a failing status. The
// ServerErrorThenNotFound row asks both addresses and ends with this text.
constexpr std::string_view no_release = "Could not fetch a valid release JSON from the remote";

// Settings keys and signatures travel as base64 of the whole key or signature file text, so tests
// encode that text's bytes with the same encoder the updater decodes with.
std::string base64_of(std::string_view text) {
  return platform::minisign::base64_encode(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A parse failure is recorded as a non-fatal failure naming the text, and an empty `Url` is
// returned so the test can still finish.
platform::url::Url url_of(const std::string& text) {
  auto parsed = platform::url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(platform::url::Url{});
}

// `value()` throws on a malformed constant, so a bad version in a test fails that test rather than
// passing silently.
platform::semver::Version version_of(std::string_view text) {
  return platform::semver::Version::parse(text).value();
}

// Settings --------------------------------------------------------------------

struct SettingsCase {
  // Gives failure output and test names the row's name instead of a dump of every field; the other
  // case structs do the same.
  friend void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string json;
  std::string error; // empty: reads
  // Defaults to doing nothing, so rows that expect an error need no check.
  std::function<void(const Settings&)> check = [](const Settings&) {};
};

class SettingsTest : public testing::TestWithParam<SettingsCase> {};

// Rows without an error run their check on the parsed settings; error rows must match the whole
// message exactly, not just its start.
TEST_P(SettingsTest, ReadsBothSpellings) {
  const auto& c = GetParam();
  auto settings = Settings::from_json(json::parse(c.json));
  if (c.error.empty()) {
    ASSERT_TRUE(settings) << settings.error();
    c.check(*settings);
  } else {
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error(), c.error);
  }
}

// Each flag is read under its camelCase or its hyphenated name. Giving both spellings of one flag
// is a duplicate, reported under the camelCase name even when the two values differ. An unknown
// nested object such as `windows` is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsTest,
    testing::Values(
        SettingsCase{"Defaults", R"({"pubkey":"k"})", "",
                     [](const Settings& s) {
                       EXPECT_EQ(s.pubkey, "k");
                       // With only `pubkey` given, there are no endpoints and every flag is false.
                       EXPECT_TRUE(s.endpoints.empty());
                       EXPECT_FALSE(s.dangerous_insecure_transport_protocol ||
                                    s.dangerous_accept_invalid_certs ||
                                    s.dangerous_accept_invalid_hostnames ||
                                    s.require_signed_version || s.allow_downgrades);
                     }},
        SettingsCase{"CamelCase",
                     R"({"pubkey":"k","endpoints":["https://a",3,"https://b"],
                         "dangerousInsecureTransportProtocol":true,"dangerousAcceptInvalidCerts":true,
                         "dangerousAcceptInvalidHostnames":true,"requireSignedVersion":true,
                         "allowDowngrades":true,"windows":{"installMode":"passive"}})",
                     "",
                     [](const Settings& s) {
                       // The number 3 in the endpoint list is dropped, not rejected, so only the
                       // two strings remain.
                       EXPECT_EQ(s.endpoints, (std::vector<std::string>{"https://a", "https://b"}));
                       EXPECT_TRUE(s.dangerous_insecure_transport_protocol &&
                                   s.dangerous_accept_invalid_certs &&
                                   s.dangerous_accept_invalid_hostnames &&
                                   s.require_signed_version && s.allow_downgrades);
                     }},
        SettingsCase{"Hyphenated",
                     R"({"pubkey":"k","dangerous-insecure-transport-protocol":true,
                         "dangerous-accept-invalid-certs":true,"dangerous-accept-invalid-hostnames":true,
                         "require-signed-version":true,"allow-downgrades":true})",
                     "",
                     [](const Settings& s) {
                       EXPECT_TRUE(s.dangerous_insecure_transport_protocol &&
                                   s.dangerous_accept_invalid_certs &&
                                   s.dangerous_accept_invalid_hostnames &&
                                   s.require_signed_version && s.allow_downgrades);
                     }},
        SettingsCase{"NoPubkey", R"({"endpoints":[]})", "missing field `pubkey`"},
        SettingsCase{"PubkeyNumber", R"({"pubkey":1})",
                     "invalid type for `pubkey`: expected a string"},
        SettingsCase{"FlagNotBoolean", R"({"pubkey":"k","allowDowngrades":"yes"})",
                     "invalid type for `allowDowngrades`: expected a boolean"},
        SettingsCase{"BothSpellings",
                     R"({"pubkey":"k","requireSignedVersion":true,"require-signed-version":false})",
                     "duplicate field `requireSignedVersion`"},
        SettingsCase{"NotAnObject", R"([])",
                     "invalid type: expected the updater settings to be an object"}),
    [](const auto& param_info) { return param_info.param.name; });

// Build -----------------------------------------------------------------------

struct BuildCase {
  friend void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::vector<std::string> endpoints;
  bool insecure_allowed;
  std::string error; // empty: builds
};

class BuildTest : public testing::TestWithParam<BuildCase> {};

// The executable is fixed, so a successful build must report its directory, "/opt/app/bin", as the
// bundle path. Error rows compare the whole message.
TEST_P(BuildTest, ChecksTheAddresses) {
  const auto& c = GetParam();
  Settings settings;
  settings.dangerous_insecure_transport_protocol = c.insecure_allowed;
  std::vector<platform::url::Url> urls;
  for (const auto& text : c.endpoints) {
    urls.push_back(url_of(text));
  }
  Environment environment;
  environment.executable = "/opt/app/bin/app";
  auto updater = Updater::build(settings, urls, environment);
  if (c.error.empty()) {
    ASSERT_TRUE(updater) << updater.error();
    EXPECT_EQ(updater->bundle_path(), "/opt/app/bin");
  } else {
    ASSERT_FALSE(updater);
    EXPECT_EQ(updater.error(), c.error);
  }
}

// Used for any scheme other than https, including ftp, whenever insecure transport is not allowed.
constexpr auto insecure =
    "The configured updater endpoint must use a secure protocol like `https`.";

// An empty list fails even with insecure transport allowed, so that check comes first.
// SecondIsHttp shows that every address is checked, not just the first.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildTest,
    testing::Values(
        BuildCase{"Https", {"https://a/latest.json", "https://b/latest.json"}, false, ""},
        BuildCase{"Empty", {}, false, "Updater does not have any endpoints set."},
        BuildCase{
            "EmptyEvenWhenInsecureAllowed", {}, true, "Updater does not have any endpoints set."},
        BuildCase{"PlainHttp", {"http://a/latest.json"}, false, insecure},
        BuildCase{
            "SecondIsHttp", {"https://a/latest.json", "http://b/latest.json"}, false, insecure},
        BuildCase{"OtherScheme", {"ftp://a/latest.json"}, false, insecure},
        BuildCase{"HttpAllowed", {"http://a/latest.json"}, true, ""}),
    [](const auto& param_info) { return param_info.param.name; });

// With no executable in the environment, build falls back to the running program found through
// /proc/self/exe and uses its directory as the bundle.
TEST(BuildTest, FindsTheRunningExecutable) {
  auto updater = Updater::build(Settings{}, {url_of("https://a/")}, Environment{});
  ASSERT_TRUE(updater) << updater.error();
  EXPECT_EQ(updater->bundle_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

struct BundleCase {
  friend void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.executable; }
  std::string executable;
  std::string bundle;
};

class BundlePathTest : public testing::TestWithParam<BundleCase> {};

// An executable inside ".app/Contents/MacOS" maps to the ".app" directory. Any other executable
// maps to its own directory.
TEST_P(BundlePathTest, FollowsTheBundleLayout) {
  EXPECT_EQ(bundle_for_executable(GetParam().executable), GetParam().bundle);
}

// The last row shows that a "Contents" directory alone is not enough: "/opt/Contents/app" yields
// "/opt/Contents".
INSTANTIATE_TEST_SUITE_P(
    Table, BundlePathTest,
    testing::Values(BundleCase{"/Applications/Vendor App.app/Contents/MacOS/app",
                               "/Applications/Vendor App.app"},
                    BundleCase{"/Users/me/Apps/A.app/Contents/MacOS/helper",
                               "/Users/me/Apps/A.app"},
                    BundleCase{"/opt/app/app", "/opt/app"},
                    BundleCase{"/opt/Contents/app", "/opt/Contents"}),
    [](const auto& param_info) { return "Case" + std::to_string(param_info.index); });

// Keys go from most to least specific, "{os}-{arch}-{installer}" then "{os}-{arch}". On this test
// host the target is linux with the "app" installer.
TEST(TargetTest, KeysInOrder) {
  EXPECT_EQ((Target{"darwin", "x86_64", "app"}.platform_keys()),
            (std::vector<std::string>{"darwin-x86_64-app", "darwin-x86_64"}));
  const auto host = Target::host();
  EXPECT_EQ(host.os, "linux");
  EXPECT_EQ(host.installer, "app");
  EXPECT_FALSE(host.arch.empty());
}

// Check and download against a local server -------------------------------------

class ServerTest : public testing::Test {
protected:
  // Runs once before the suite's first test. Both variable names are set, with overwrite on,
  // because HTTP clients may read either spelling.
  static void SetUpTestSuite() {
    // Requests to the local server never go through a proxy of the machine.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
  }

  // Fixture members are rebuilt for every test, so routes and recorded requests never carry over
  // between tests.
  TestServer server;
  // Each test signs with a freshly generated key; `SetUp` publishes its public key file in the
  // settings.
  SecretKey key = SecretKey::generate();
  // Insecure transport is allowed because `TestServer` speaks plain http. Signed versions are
  // required by default so the download rows test that rule unless a row turns it off.
  Settings settings = [] {
    Settings s;
    s.dangerous_insecure_transport_protocol = true;
    s.require_signed_version = true;
    return s;
  }();
  // The darwin/x86_64/app target makes the feed key "darwin-x86_64-app" match. The ".app"
  // executable layout gives the bundle path "/Applications/T.app".
  Environment environment = [] {
    Environment e;
    e.target = Target{"darwin", "x86_64", "app"};
    e.current_version = platform::semver::Version::parse("1.0.0").value();
    e.user_agent_name = "test-app";
    e.user_agent_version = "1.0.0";
    e.executable = "/Applications/T.app/Contents/MacOS/t";
    return e;
  }();

  // The key must be the base64 of the whole public key file. `PublicKeyThatIsNotAKeyFile` shows
  // that the base64 of the bare key is refused.
  void SetUp() override { settings.pubkey = base64_of(key.public_key_file()); }

  // Signs the package bytes with the given comment and returns the base64 of the signature file
  // text, the form an `Update` carries.
  std::string signature_for(std::string_view package, std::string_view comment) const {
    const auto bytes = updater_test::bytes_of(package);
    return base64_of(vantorine::release::sign(key, bytes, comment).to_text());
  }

  // Assembles a complete feed document. For example, `feed("2.0.0", "{}")` yields
  // `{"version":"2.0.0","notes":"n","pub_date":"2024-01-01T00:00:00Z","platforms":{}}`.
  std::string feed(std::string_view version, const std::string& platforms_json) const {
    return R"({"version":")" + std::string(version) +
           R"(","notes":"n","pub_date":"2024-01-01T00:00:00Z","platforms":)" + platforms_json + "}";
  }

  // The default signature is a fixed placeholder, enough for checks, which do not verify it.
  // Download tests pass a real one.
  std::string entry(const std::string& path, const std::string& signature = "c2ln") const {
    return R"({"url":")" + server.base() + path + R"(","signature":")" + signature + R"("})";
  }

  // The updater is built here from the fixture's current settings and environment, so tests change
  // those first and then call this.
  std::expected<std::optional<Update>, std::string>
  check(const std::vector<std::string>& addresses) const {
    std::vector<platform::url::Url> urls;
    for (const auto& address : addresses) {
      urls.push_back(url_of(address));
    }
    auto updater = Updater::build(settings, urls, environment);
    EXPECT_TRUE(updater) << updater.error();
    return updater->check();
  }
};

// The route must match the whole request target, so it spells out every filled-in placeholder.
// `{{bundle_type}}` becomes the installer. The "+" of the build metadata is sent as %2B in both
// the path and the query.
TEST_F(ServerTest, FillsPlaceholdersAndSendsHeaders) {
  environment.current_version = version_of("1.0.0+build.5");
  server.route("/darwin/x86_64/app/1.0.0%2Bbuild.5/latest.json?v=1.0.0%2Bbuild.5&t=darwin",
               Response{200, "OK", feed("2.0.0", R"({"darwin-x86_64-app":)" + entry("/p") + "}")});
  auto result =
      check({server.base() + "/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}/latest.json"
                             "?v={{current_version}}&t={{target}}"});
  ASSERT_TRUE(result) << result.error();
  // A non-empty optional means an update was found.
  ASSERT_TRUE(*result);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The feed request asks for JSON and identifies itself as
  // "{user_agent_name}/{user_agent_version}".
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "test-app/1.0.0");
  const auto& update = **result;
  EXPECT_EQ(update.version, "2.0.0");
  // `current_version` keeps the build metadata, while the placeholders sent it percent-encoded.
  EXPECT_EQ(update.current_version, "1.0.0+build.5");
  EXPECT_EQ(update.target, "darwin");
  EXPECT_EQ(update.notes, "n");
  EXPECT_EQ(update.pub_date, "2024-01-01T00:00:00Z");
  EXPECT_EQ(update.download_url.serialize(), server.base() + "/p");
  EXPECT_EQ(update.signature, "c2ln");
  // Fields not in the feed come from the environment (bundle path, target) and from the settings
  // (public key, signed-version rule).
  EXPECT_EQ(update.bundle_path, "/Applications/T.app");
  EXPECT_EQ(update.pubkey, settings.pubkey);
  EXPECT_TRUE(update.require_signed_version);
  EXPECT_EQ(json::parse(update.raw_json)["version"], "2.0.0");
}

// One row per sequence of answers: what each address answers, and the outcome.
struct Answer {
  // An Unreachable answer points its address at a closed port, so the connection fails and the
  // server records nothing.
  enum class Kind { Route, Unreachable } kind = Kind::Route;
  Response response;
};

struct CheckCase {
  friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::vector<Answer> answers;
  std::string outcome; // "update {version}", "none", or the error's beginning
  std::size_t asked;   // requests that reached the server
  std::string current = "1.0.0";
  bool allow_downgrades = false;
};

class CheckTest : public ServerTest, public testing::WithParamInterface<CheckCase> {};

// Keeps the default JSON content type.
Response ok(std::string body) {
  return Response{200, "OK", std::move(body)};
}

// Each answer gets its own address, "/feed{i}.json", in the order of the row, since the order
// decides which address is asked first.
TEST_P(CheckTest, FollowsTheAddressRules) {
  const auto& c = GetParam();
  environment.current_version = version_of(c.current);
  settings.allow_downgrades = c.allow_downgrades;
  std::vector<std::string> addresses;
  for (std::size_t i = 0; i < c.answers.size(); ++i) {
    const auto path = "/feed" + std::to_string(i) + ".json";
    if (c.answers[i].kind == Answer::Kind::Unreachable) {
      addresses.push_back("http://127.0.0.1:" + std::to_string(updater_test::closed_port()) + path);
      continue;
    }
    auto response = c.answers[i].response;
    // "@" in a body stands for the server's address, "#" for a package entry.
    for (std::size_t at; (at = response.body.find('#')) != std::string::npos;) {
      response.body.replace(at, 1, entry("/p"));
    }
    for (std::size_t at; (at = response.body.find('@')) != std::string::npos;) {
      response.body.replace(at, 1, server.base());
    }
    server.route(path, response);
    addresses.push_back(server.base() + path);
  }
  auto result = check(addresses);
  // The outcome string selects how to judge the result: a found version, no update, or the
  // beginning of an error.
  if (c.outcome.starts_with("update ")) {
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(*result);
    EXPECT_EQ("update " + (*result)->version, c.outcome);
  } else if (c.outcome == "none") {
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
  } else {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.outcome)) << result.error();
  }
  // Counts only requests that reached the server; unreachable addresses add nothing. This shows
  // how far the check went down the list.
  EXPECT_EQ(server.requests().size(), c.asked);
}

// '#' is replaced with a package entry for "/p", so this is a valid feed for the fixture's target.
const std::string good = R"({"version":"2.0.0","platforms":{"darwin-x86_64-app":#}})";
// Served with status 200 but not JSON: the decoding error ends the check at once, and the next
// address is never asked.
const Response html{200, "OK", "<!doctype html><title>Sign in</title>", "text/html"};
// A 204 answer ends the check with no update. Later addresses are not asked, even after an earlier
// address was unreachable.
const Response no_content{204, "No Content", ""};
// A failing status moves on to the next address; ServerErrorThenValid asks both addresses and
// finds the update.
const Response server_error{500, "Internal Server Error", "oops", "text/plain"};
// If every address fails with a status, the error is `no_release`. An earlier connection error or
// wrong-shaped document is reported instead of a later 404, as the ThenNotFound rows show.
const Response not_found{404, "Not Found", "", "text/plain"};

// A leading "v" on the version is dropped. A missing platform key is an error even when the
// version is not newer, so key lookup comes before comparison. Same or older versions give none;
// with downgrades allowed, only a strictly older one is offered. A release beats its pre-release,
// and build metadata breaks a tie: 1.0.0+2 is newer than 1.0.0+1.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckTest,
    testing::Values(
        CheckCase{"Newer", {{Answer::Kind::Route, ok(good)}}, "update 2.0.0", 1},
        CheckCase{"UnreachableThenValid",
                  {{Answer::Kind::Unreachable, {}}, {Answer::Kind::Route, ok(good)}},
                  "update 2.0.0",
                  1},
        CheckCase{"UnreachableOnly",
                  {{Answer::Kind::Unreachable, {}}},
                  "error sending request for url (http://127.0.0.1:",
                  0},
        CheckCase{"NoContentFirst",
                  {{Answer::Kind::Route, no_content}, {Answer::Kind::Route, ok(good)}},
                  "none",
                  1},
        CheckCase{"NoContentAfterAnError",
                  {{Answer::Kind::Unreachable, {}}, {Answer::Kind::Route, no_content}},
                  "none",
                  1},
        CheckCase{"ServerErrorThenNotFound",
                  {{Answer::Kind::Route, server_error}, {Answer::Kind::Route, not_found}},
                  std::string(no_release),
                  2},
        CheckCase{"ServerErrorThenValid",
                  {{Answer::Kind::Route, server_error}, {Answer::Kind::Route, ok(good)}},
                  "update 2.0.0",
                  2},
        CheckCase{"UnreachableThenNotFound",
                  {{Answer::Kind::Unreachable, {}}, {Answer::Kind::Route, not_found}},
                  "error sending request for url (",
                  1},
        CheckCase{"HtmlStopsTheCheck",
                  {{Answer::Kind::Route, html}, {Answer::Kind::Route, ok(good)}},
                  "error decoding response body: ",
                  1},
        CheckCase{
            "WrongShapeThenValid",
            {{Answer::Kind::Route, ok(R"({"version":"3.0.0"})")}, {Answer::Kind::Route, ok(good)}},
            "update 2.0.0",
            2},
        CheckCase{"WrongShapeOnly",
                  {{Answer::Kind::Route, ok(R"({"version":"3.0.0"})")}},
                  "the `url` field was not set on the updater response",
                  1},
        CheckCase{"NoSignatureOnly",
                  {{Answer::Kind::Route, ok(R"({"version":"3.0.0","url":"@/p"})")}},
                  "the `signature` field was not set on the updater response",
                  1},
        CheckCase{"BadDateOnly",
                  {{Answer::Kind::Route,
                    ok(R"({"version":"3.0.0","url":"@/p","signature":"s","pub_date":"soon"})")}},
                  "invalid value for `pub_date`: ",
                  1},
        CheckCase{
            "WrongShapeThenNotFound",
            {{Answer::Kind::Route, ok(R"({"version":"3.0.0"})")}, {Answer::Kind::Route, not_found}},
            "the `url` field was not set on the updater response",
            2},
        CheckCase{
            "LeadingV",
            {{Answer::Kind::Route, ok(R"({"version":"v2.1.0","url":"@/p","signature":"s"})")}},
            "update 2.1.0",
            1},
        CheckCase{"OtherArchitectureOnly",
                  {{Answer::Kind::Route,
                    ok(R"({"version":"2.0.0","platforms":{"darwin-aarch64-app":#}})")}},
                  "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` "
                  "were found in the response `platforms` object",
                  1},
        CheckCase{
            "OtherArchitectureEvenWhenNotNewer",
            {{Answer::Kind::Route, ok(R"({"version":"1.0.0","platforms":{"linux-x86_64":#}})")}},
            "None of the fallback platforms",
            1},
        CheckCase{
            "SecondKey",
            {{Answer::Kind::Route, ok(R"({"version":"2.0.0","platforms":{"darwin-x86_64":#}})")}},
            "update 2.0.0",
            1},
        CheckCase{"SameVersion",
                  {{Answer::Kind::Route, ok(R"({"version":"1.0.0","url":"@/p","signature":"s"})")}},
                  "none",
                  1},
        CheckCase{"OlderVersion",
                  {{Answer::Kind::Route, ok(R"({"version":"0.9.0","url":"@/p","signature":"s"})")}},
                  "none",
                  1},
        CheckCase{"OlderVersionDowngradesAllowed",
                  {{Answer::Kind::Route, ok(R"({"version":"0.9.0","url":"@/p","signature":"s"})")}},
                  "update 0.9.0",
                  1,
                  "1.0.0",
                  true},
        CheckCase{"SameVersionDowngradesAllowed",
                  {{Answer::Kind::Route, ok(R"({"version":"1.0.0","url":"@/p","signature":"s"})")}},
                  "none",
                  1,
                  "1.0.0",
                  true},
        CheckCase{"ReleaseAfterPreRelease",
                  {{Answer::Kind::Route, ok(R"({"version":"1.0.0","url":"@/p","signature":"s"})")}},
                  "update 1.0.0",
                  1,
                  "1.0.0-rc.2"},
        CheckCase{
            "BuildMetadataComparedLast",
            {{Answer::Kind::Route, ok(R"({"version":"1.0.0+2","url":"@/p","signature":"s"})")}},
            "update 1.0.0+2",
            1,
            "1.0.0+1"}),
    [](const auto& param_info) { return param_info.param.name; });

// The order of `platform_keys` decides: "darwin-x86_64-app" wins although "darwin-x86_64" comes
// first in the document.
TEST_F(ServerTest, BothKeysPresentTakesTheFirst) {
  server.route("/f", ok(R"({"version":"2.0.0","platforms":{"darwin-x86_64":)" + entry("/second") +
                        R"(,"darwin-x86_64-app":)" + entry("/first") + "}}"));
  auto result = check({server.base() + "/f"});
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->download_url.serialize(), server.base() + "/first");
}

// The host target builds its key from the host's architecture, and the update reports only the os,
// "linux", as its target.
TEST_F(ServerTest, LinuxBuildUsesItsOwnKeys) {
  environment.target = Target::host();
  const auto key_name = "linux-" + environment.target.arch + "-app";
  server.route("/f", ok(R"({"version":"2.0.0","platforms":{")" + key_name + R"(":)" +
                        entry("/linux") + "}}"));
  auto result = check({server.base() + "/f"});
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->target, "linux");
}

TEST_F(ServerTest, AddressThatNoLongerParsesEndsTheCheck) {
  // The user-info's braces are encoded by the parser; the filled-in text then
  // names a port out of range.
  environment.target.os = ":99999/";
  // The first address fails once filled in, and the check ends there: the valid second address is
  // never asked.
  auto result = check({"http://u{{target}}@127.0.0.1/f", server.base() + "/f"});
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_TRUE(server.requests().empty());
}

// TLS against a local server with a self-signed certificate for "localhost" -------

constexpr auto tls_server = R"(
import http.server, os, ssl, sys
folder = sys.argv[1]
class Feed(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"version":"2.0.0","url":"https://127.0.0.1/p","signature":"s"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Feed)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(folder + "/cert.pem", folder + "/key.pem")
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(folder + "/port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(folder + "/port.tmp", folder + "/port")
server.serve_forever()
)";

// `cause` is text expected somewhere in the error message after its fixed beginning.
struct TlsCase {
  friend void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  bool accept_invalid_certs;
  bool accept_invalid_hostnames;
  std::string error; // the error's beginning; empty: the feed is read
  // The empty default is found at position 0 of any message, so rows without a cause pass that
  // check.
  std::string cause = "";
};

class TlsTest : public testing::TestWithParam<TlsCase> {
protected:
  updater_test::TempDir dir;
  pid_t server = -1;
  int port = 0;

  // A skip here also skips the test body. `TearDown` still runs, and with `server` still -1 it
  // kills nothing.
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1", 1);
    if (updater_test::run("command -v openssl >/dev/null && command -v python3 >/dev/null") != 0) {
      GTEST_SKIP() << "openssl or python3 is missing";
    }
    // The key and a short-lived self-signed certificate are written into the temporary folder the
    // Python script reads.
    ASSERT_EQ(updater_test::run("cd " + updater_test::shell(dir.path()) +
                                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem"
                                " -out cert.pem -days 2 -subj /CN=localhost >/dev/null 2>&1"),
              0);
    updater_test::write_text(dir.path() / "server.py", tls_server);
    server = ::fork();
    // If exec fails, the child leaves through `_exit(127)` so it never goes on to run test code.
    if (server == 0) {
      ::execlp("python3", "python3", (dir.path() / "server.py").c_str(), dir.path().c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 200 × 50 ms, 10 seconds. The script writes "port.tmp" and then renames it, so
    // the port file appears complete.
    for (int i = 0; i < 200 && !std::filesystem::exists(dir.path() / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A missing or empty file yields 0 here, which the next assertion turns into a failure.
    port = std::atoi(updater_test::read_text(dir.path() / "port").c_str());
    ASSERT_GT(port, 0);
  }

  // Stops the Python server and reaps it so no process outlives the test.
  void TearDown() override {
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
  }
};

// Only the two relaxation flags are set. Insecure transport is not needed because the address is
// https.
TEST_P(TlsTest, RelaxesVerificationOnlyAsTold) {
  const auto& c = GetParam();
  Settings settings;
  settings.dangerous_accept_invalid_certs = c.accept_invalid_certs;
  settings.dangerous_accept_invalid_hostnames = c.accept_invalid_hostnames;
  Environment environment;
  environment.target = Target{"darwin", "x86_64", "app"};
  environment.current_version = version_of("1.0.0");
  const auto address = "https://127.0.0.1:" + std::to_string(port) + "/latest.json";
  auto updater = Updater::build(settings, {url_of(address)}, environment);
  ASSERT_TRUE(updater) << updater.error();
  auto result = updater->check();
  if (c.error.empty()) {
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->version, "2.0.0");
    // The relaxation is carried on the update's request settings, so the later download is relaxed
    // in the same way.
    EXPECT_TRUE((*result)->request.accept_invalid_certs);
  } else {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error + address + "): ")) << result.error();
    EXPECT_NE(result.error().find(c.cause), std::string::npos) << result.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsTest,
    testing::Values(TlsCase{"Verified", false, false, "error sending request for url (",
                            "self-signed certificate"},
                    TlsCase{"OnlyHostnamesRelaxed", false, true, "error sending request for url (",
                            "self-signed certificate"},
                    TlsCase{"OnlyCertsRelaxed", true, false, "error sending request for url (",
                            "'127.0.0.1'"},
                    TlsCase{"BothRelaxed", true, true, ""}),
    [](const auto& param_info) { return param_info.param.name; });

// Transfers that end ----------------------------------------------------------------

TEST_F(ServerTest, AFeedDocumentOverTheLimitIsRefusedUnparsed) {
  // The body is the limit plus 3 bytes. It is refused while reading, before any parsing, and the
  // message gives the limit as 1048576 bytes.
  server.route("/big", Response{200, "OK", std::string(feed_size_limit + 1, ' ') + "{}"});
  auto result = check({server.base() + "/big"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "error reading the response body of url (" + server.base() +
                                "/big): the response is larger than 1048576 bytes");
}

TEST_F(ServerTest, AFeedDocumentAtTheLimitIsRead) {
  const auto document = feed("2.0.0", R"({"darwin-x86_64-app":)" + entry("/p") + "}");
  // Trailing spaces pad the valid document to exactly `feed_size_limit` bytes, and it still
  // parses, so a document of exactly that size is accepted.
  server.route("/full", ok(document + std::string(feed_size_limit - document.size(), ' ')));
  auto result = check({server.base() + "/full"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(*result);
}

// A server that takes the connection and never answers.
class SilentServer {
public:
  // Port 0 in the zeroed address lets the kernel pick a free loopback port, which `getsockname`
  // then reads back.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    // With a backlog, the kernel completes connections that are never accepted or read, so the
    // client waits for an answer that never comes.
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Closing the listener ends any connections still waiting.
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ServerTest, AServerThatNeverAnswersEndsTheCheckWithAnError) {
  // A one-second window makes the stall count as too slow after about a second rather than a
  // longer default.
  environment.limits.low_speed_window = std::chrono::seconds(1);
  const SilentServer silent;
  auto result = check({silent.base() + "/latest.json"});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("error sending request for url (" + silent.base() +
                                         "/latest.json): Operation too slow"))
      << result.error();
}

// The stop is requested before `check` starts, so the transfer ends with a stop error rather than
// waiting on the silent server.
TEST_F(ServerTest, AStopRequestEndsATransfer) {
  const SilentServer silent;
  auto updater = Updater::build(settings, {url_of(silent.base() + "/latest.json")}, environment);
  ASSERT_TRUE(updater);
  std::stop_source stop;
  stop.request_stop();
  auto result = updater->check(stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "error sending request for url (" + silent.base() +
                                "/latest.json): the transfer was stopped");
}

// Download and the signature check ------------------------------------------------

constexpr std::string_view package = "pretend this is a gzip-compressed tar archive";

struct DownloadCase {
  friend void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  // Builds the signature at run time from the fixture's key, which is new for each test and so
  // cannot be known when the table is made.
  std::function<std::string(const SecretKey&)> signature;
  std::string error; // empty: downloads
  bool require_signed_version = true;
  Response response = Response{200, "OK", std::string(package), "application/octet-stream"};
};

class DownloadTest : public ServerTest, public testing::WithParamInterface<DownloadCase> {};

// The feed at "/f" announces 2.0.0 and points at "/p" with the row's signature. The update found
// is then redirected to a bundle in a temporary folder.
TEST_P(DownloadTest, VerifiesBeforeReturning) {
  const auto& c = GetParam();
  settings.require_signed_version = c.require_signed_version;
  server.route("/p", c.response);
  server.route("/f",
               ok(feed("2.0.0", R"({"darwin-x86_64-app":)" + entry("/p", c.signature(key)) + "}")));
  auto update = check({server.base() + "/f"});
  ASSERT_TRUE(update && *update);
  // The package is kept beside the installed bundle.
  const updater_test::TempDir installed;
  (*update)->bundle_path = installed.path() / "T.app";
  fs::create_directories((*update)->bundle_path);
  (*update)->temp_directory = installed.path();
  auto bytes = download(**update);
  if (c.error.empty()) {
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(updater_test::read_text(bytes->path()), package);
    // Only its owner may read the package file.
    EXPECT_EQ(fs::status(bytes->path()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    // Request 0 was the feed, so request 1 is the package download, which asks for octet-stream
    // with the same user agent.
    EXPECT_EQ(server.requests().at(1).headers.at("accept"), "application/octet-stream");
    EXPECT_EQ(server.requests().at(1).headers.at("user-agent"), "test-app/1.0.0");
  } else {
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().starts_with(c.error)) << bytes.error();
  }
}

// Does the same as `signature_for`, but as a free function, because the table's lambdas cannot
// reach the fixture.
std::string signed_with(const SecretKey& key, std::string_view data, std::string_view comment) {
  return base64_of(vantorine::release::sign(key, updater_test::bytes_of(data), comment).to_text());
}

// The signed comment holds tab-separated "name:value" fields. Its "version" must equal the
// announced version after a leading "v" is dropped, and build metadata counts. A missing version
// fails only when required. A mismatching version fails even when not required. Failing statuses,
// a tampered package and another key are refused. Signatures that are not base64, not text, or not
// minisign data fail with distinct errors.
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadTest,
    testing::Values(
        DownloadCase{"Valid",
                     [](const SecretKey& signer) {
                       return signed_with(signer, package, "timestamp:1\tfile:p\tversion:2.0.0");
                     },
                     ""},
        DownloadCase{
            "SignedVersionWithV",
            [](const SecretKey& signer) { return signed_with(signer, package, "version:v2.0.0"); },
            ""},
        DownloadCase{
            "NotFound",
            [](const SecretKey& signer) { return signed_with(signer, package, "version:2.0.0"); },
            "`Download request failed with status: 404 Not Found`", true,
            Response{404, "Not Found", "", "text/plain"}},
        DownloadCase{
            "ServerError",
            [](const SecretKey& signer) { return signed_with(signer, package, "version:2.0.0"); },
            "`Download request failed with status: 503 Service Unavailable`", true,
            Response{503, "Busy", "", "text/plain"}},
        DownloadCase{"Tampered",
                     [](const SecretKey& signer) {
                       return signed_with(signer, "another package", "version:2.0.0");
                     },
                     "The signature verification failed"},
        DownloadCase{"OtherKey",
                     [](const SecretKey&) {
                       const auto other = SecretKey::generate();
                       return base64_of(vantorine::release::sign(
                                            other, updater_test::bytes_of(package), "version:2.0.0")
                                            .to_text());
                     },
                     "The signature was created with a different key than the one provided"},
        DownloadCase{
            "OtherVersion",
            [](const SecretKey& signer) { return signed_with(signer, package, "version:1.9.0"); },
            "The update was signed for version 1.9.0 but the update endpoint announced "
            "version 2.0.0. The endpoint response may have been tampered with to force "
            "installing a different release."},
        DownloadCase{"OtherBuildMetadata",
                     [](const SecretKey& signer) {
                       return signed_with(signer, package, "version:2.0.0+other");
                     },
                     "The update was signed for version 2.0.0+other"},
        DownloadCase{"NoVersionField",
                     [](const SecretKey& signer) { return signed_with(signer, package, "file:p"); },
                     "The update signature does not specify the version it was signed for, which "
                     "`requireSignedVersion` requires. Re-sign and re-publish this release, or "
                     "disable `requireSignedVersion`."},
        DownloadCase{"NoVersionFieldNotRequired",
                     [](const SecretKey& signer) { return signed_with(signer, package, "file:p"); },
                     "", false},
        DownloadCase{
            "OtherVersionNotRequired",
            [](const SecretKey& signer) { return signed_with(signer, package, "version:3.0.0"); },
            "The update was signed for version 3.0.0", false},
        DownloadCase{"SignatureNotBase64", [](const SecretKey&) { return std::string("@@@@"); },
                     "invalid base64: "},
        DownloadCase{"SignatureNotUtf8", [](const SecretKey&) { return base64_of("\xff\xfe"); },
                     "The signature //4= could not be decoded, please check if it is a valid "
                     "base64 string. The signature must be the contents of the signature file "
                     "made by the bundler, as a string."},
        DownloadCase{"SignatureNotMinisign", [](const SecretKey&) { return base64_of("hello\n"); },
                     "Invalid encoding in minisign data"}),
    [](const auto& param_info) { return param_info.param.name; });

// Each value is tried against the same signed package, and the errors come in the order of the
// decoding steps. Bad base64 fails first. Decoded bytes that are not text fail with "The public
// key ". The base64 of the bare key is not a key file. Only the base64 of the whole public key
// file verifies.
TEST_F(ServerTest, PublicKeyThatIsNotAKeyFile) {
  Update update;
  update.version = "2.0.0";
  update.signature = signature_for(package, "version:2.0.0");
  const auto bytes = updater_test::bytes_of(package);
  update.pubkey = "not base64!";
  EXPECT_TRUE(verify_package(update, bytes).error().starts_with("invalid base64: "));
  update.pubkey = base64_of("\xc0\x80");
  EXPECT_TRUE(verify_package(update, bytes).error().starts_with("The public key "));
  update.pubkey = base64_of(key.public_key().to_base64());
  EXPECT_EQ(verify_package(update, bytes).error(), "Invalid encoding in minisign data");
  update.pubkey = base64_of(key.public_key_file());
  EXPECT_TRUE(verify_package(update, bytes));
}

} // namespace
