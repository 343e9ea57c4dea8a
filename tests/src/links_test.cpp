#include "src/links.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <ostream>

namespace vantorine {

void PrintTo(const DeepLink& link, std::ostream* out) {
  if (const auto* open = std::get_if<DeepLink::Open>(&link.value)) {
    *out << "Open{" << open->path << "}";
  } else {
    const auto& auth = std::get<DeepLink::Auth>(link.value);
    *out << "Auth{" << auth.code << ", " << auth.state << "}";
  }
}

namespace {

struct PathCase {
  const char* name;
  std::string_view path;
  bool app_path;
};

class IsAppPath : public testing::TestWithParam<PathCase> {};

TEST_P(IsAppPath, ComparesTheFirstSegmentAsWritten) {
  EXPECT_EQ(is_app_path(GetParam().path), GetParam().app_path);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, IsAppPath,
    testing::Values(
        PathCase{"Dashboard", "/dashboard", true}, PathCase{"TrailingSlash", "/dashboard/", true},
        PathCase{"Deeper", "/dashboard/a/b", true}, PathCase{"Query", "/dashboard?tab=1", true},
        PathCase{"Fragment", "/dashboard#top", true}, PathCase{"P", "/p/abc", true},
        PathCase{"Invite", "/invite/x", true}, PathCase{"Welcome", "/welcome", true},
        PathCase{"Connect", "/connect", true}, PathCase{"SignIn", "/sign-in", true},
        PathCase{"Machines", "/machines/42", true}, PathCase{"Empty", "", false},
        PathCase{"Root", "/", false}, PathCase{"Longer", "/dashboardx", false},
        PathCase{"Capital", "/Dashboard", false}, PathCase{"NoSlash", "dashboard", false},
        PathCase{"Settings", "/settings", false}, PathCase{"Encoded", "/%64ashboard", false},
        PathCase{"DoubleSlash", "//dashboard", false}, PathCase{"Pp", "/pp", false},
        PathCase{"Prefix", "/sign", false}),
    [](const auto& test) { return std::string(test.param.name); });

class IsAppPage : public testing::TestWithParam<PathCase> {};

TEST_P(IsAppPage, JudgesThePathAfterResolution) {
  EXPECT_EQ(is_app_page(GetParam().path), GetParam().app_path);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, IsAppPage,
    testing::Values(PathCase{"Dashboard", "/dashboard", true},
                    PathCase{"QueryAndFragment", "/machines/42?tab=1#top", true},
                    PathCase{"DotSegmentsLeave", "/p/../settings", false},
                    PathCase{"EncodedDotsLeave", "/p/%2e%2e/desktop/sign-in?x", false},
                    PathCase{"UpperCaseEncodedDotsLeave", "/p/%2E%2E/settings", false},
                    PathCase{"MixedEncodedDotsLeave", "/p/.%2e/settings", false},
                    PathCase{"BackslashDotsLeave", "/p\\..\\settings", false},
                    PathCase{"DotSegmentsComeBack", "/settings/../dashboard", true},
                    PathCase{"SingleDot", "/./dashboard", true},
                    PathCase{"DotsAboveTheRoot", "/../../dashboard", true},
                    PathCase{"DotsInTheQueryStay", "/dashboard?next=/../settings", true},
                    PathCase{"DotsInTheFragmentStay", "/p#/../settings", true},
                    PathCase{"BackslashStartsAHost", "/\\localhost/dashboard", false},
                    PathCase{"DoubleSlash", "//localhost/dashboard", false},
                    // Found by fuzzing: the parser drops these before it
                    // looks for a host.
                    PathCase{"LineBreakBeforeASlashStartsAHost", "/\n/other-host/dashboard", false},
                    PathCase{"TabBeforeABackslashStartsAHost", "/\t\\other-host/dashboard", false},
                    PathCase{"CarriageReturnInThePath", "/dash\rboard", false},
                    PathCase{"NoSlash", "dashboard", false}, PathCase{"Empty", "", false},
                    PathCase{"Root", "/", false}),
    [](const auto& test) { return std::string(test.param.name); });

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

const std::string state32 = repeat("aZ0-_9xY", 4);
const std::string state128 = repeat(state32, 4);
const std::string code32 = repeat("c", 32);

DeepLink open(std::string path) {
  return DeepLink{DeepLink::Open{std::move(path)}};
}
DeepLink auth(std::string code, std::string state) {
  return DeepLink{DeepLink::Auth{std::move(code), std::move(state)}};
}

struct LinkCase {
  const char* name;
  std::string link;
  std::optional<DeepLink> meaning;
};

class DeepLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(DeepLinks, ClassifyTheLink) {
  const auto url = platform::url::parse(GetParam().link);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(deep_link(*url, "vantorine"), GetParam().meaning);
}

INSTANTIATE_TEST_SUITE_P(
    OpenLinks, DeepLinks,
    testing::Values(
        LinkCase{"Page", "vantorine://open?path=/dashboard", open("/dashboard")},
        LinkCase{"Encoded", "vantorine://open?path=%2Fmachines%2F42", open("/machines/42")},
        LinkCase{"PlusIsASpace", "vantorine://open?path=/p/a+b", open("/p/a b")},
        LinkCase{"OtherPairsIgnored", "vantorine://open?x=1&path=/welcome&y", open("/welcome")},
        LinkCase{"FirstPairWins", "vantorine://open?path=/machines/42&path=/settings",
                 open("/machines/42")},
        LinkCase{"FirstPairWinsEvenWhenBad", "vantorine://open?path=/settings&path=/dashboard",
                 std::nullopt},
        LinkCase{"PortPathUserAndFragmentIgnored", "vantorine://ann@open:99/x?path=/dashboard#top",
                 open("/dashboard")},
        LinkCase{"SchemeLowerCasedByTheParser", "VANTORINE://open?path=/dashboard",
                 open("/dashboard")},
        LinkCase{"NoQuery", "vantorine://open", std::nullopt},
        LinkCase{"EmptyPath", "vantorine://open?path=", std::nullopt},
        LinkCase{"RootPath", "vantorine://open?path=/", std::nullopt},
        LinkCase{"NotAnAppPage", "vantorine://open?path=/settings", std::nullopt},
        LinkCase{"OtherHost", "vantorine://open?path=//other-host/dashboard", std::nullopt},
        LinkCase{"OtherHostAfterALineBreak", "vantorine://open?path=/%0A/other-host/dashboard",
                 std::nullopt},
        LinkCase{"DotSegmentsLeaveTheAppPages", "vantorine://open?path=%2Fp%2F..%2Fsettings",
                 std::nullopt},
        LinkCase{"EncodedDotsLeaveTheAppPages",
                 "vantorine://open?path=/p/%252e%252e/desktop/sign-in", std::nullopt},
        LinkCase{"DotSegmentsThatComeBack", "vantorine://open?path=/p/../dashboard",
                 open("/p/../dashboard")},
        LinkCase{"NoSlash", "vantorine://open?path=dashboard", std::nullopt},
        LinkCase{"CapitalPage", "vantorine://open?path=/Dashboard", std::nullopt},
        LinkCase{"UpperCaseHost", "vantorine://OPEN?path=/dashboard", std::nullopt},
        LinkCase{"MixedCaseHost", "vantorine://Open?path=/dashboard", std::nullopt},
        LinkCase{"UnknownHost", "vantorine://settings?path=/dashboard", std::nullopt},
        LinkCase{"NoHost", "vantorine:open?path=/dashboard", std::nullopt},
        LinkCase{"EmptyHost", "vantorine:///open?path=/dashboard", std::nullopt},
        LinkCase{"OtherScheme", "other://open?path=/dashboard", std::nullopt},
        LinkCase{"WebAddress", "https://open/?path=/dashboard", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

INSTANTIATE_TEST_SUITE_P(
    AuthLinks, DeepLinks,
    testing::Values(
        LinkCase{"Shortest", "vantorine://auth?code=c&state=" + state32, auth("c", state32)},
        LinkCase{"Longest", "vantorine://auth?state=" + state128 + "&code=" + code32,
                 auth(code32, state128)},
        LinkCase{"CodeBytesNotCharacters",
                 "vantorine://auth?code=" + repeat("%C3%A9", 16) + "&state=" + state32,
                 auth(repeat("\xC3\xA9", 16), state32)},
        LinkCase{"CodePlusIsASpace", "vantorine://auth?code=a+b&state=" + state32,
                 auth("a b", state32)},
        LinkCase{"StateLengthAfterDecoding", "vantorine://auth?code=c&state=" + repeat("%41", 32),
                 auth("c", repeat("A", 32))},
        LinkCase{"FirstPairWins",
                 "vantorine://auth?code=a&state=" + state32 + "&code=b&state=" + repeat("x", 32),
                 auth("a", state32)},
        LinkCase{"CodeMissing", "vantorine://auth?state=" + state32, std::nullopt},
        LinkCase{"CodeEmpty", "vantorine://auth?code=&state=" + state32, std::nullopt},
        LinkCase{"Code33Bytes", "vantorine://auth?code=" + code32 + "c&state=" + state32,
                 std::nullopt},
        LinkCase{"Code33BytesEncoded",
                 "vantorine://auth?code=" + repeat("%C3%A9", 16) + "c&state=" + state32,
                 std::nullopt},
        LinkCase{"StateMissing", "vantorine://auth?code=c", std::nullopt},
        LinkCase{"State31", "vantorine://auth?code=c&state=" + state32.substr(1), std::nullopt},
        LinkCase{"State129", "vantorine://auth?code=c&state=x" + state128, std::nullopt},
        LinkCase{"StateFullStop", "vantorine://auth?code=c&state=." + state32.substr(1),
                 std::nullopt},
        LinkCase{"StateEquals", "vantorine://auth?code=c&state=%3D" + state32.substr(1),
                 std::nullopt},
        LinkCase{"StatePlus", "vantorine://auth?code=c&state=+" + state32.substr(1), std::nullopt},
        LinkCase{"StateNonAscii", "vantorine://auth?code=c&state=%C3%A9" + state32.substr(2),
                 std::nullopt},
        LinkCase{"UpperCaseHost", "vantorine://AUTH?code=c&state=" + state32, std::nullopt},
        LinkCase{"OtherScheme", "other://auth?code=c&state=" + state32, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

struct ArgsCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> href;
};

class LinkInArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(LinkInArgs, TakesOnlyALoneLinkInTheScheme) {
  const auto link = link_in_args(GetParam().args, "vantorine");
  ASSERT_EQ(link.has_value(), GetParam().href.has_value());
  if (link) {
    EXPECT_EQ(link->href(), *GetParam().href);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, LinkInArgs,
    testing::Values(
        ArgsCase{"None", {}, std::nullopt}, ArgsCase{"ProgramOnly", {"vantorine"}, std::nullopt},
        ArgsCase{"Link",
                 {"vantorine", "vantorine://open?path=/dashboard"},
                 "vantorine://open?path=/dashboard"},
        ArgsCase{"UpperCaseScheme",
                 {"vantorine", "VANTORINE://open?path=/dashboard"},
                 "vantorine://open?path=/dashboard"},
        ArgsCase{
            "UnknownFormLeftToDeepLink", {"vantorine", "vantorine://else"}, "vantorine://else"},
        ArgsCase{"SiteAddress", {"vantorine", "https://app.example/dashboard"}, std::nullopt},
        ArgsCase{"LinkSecondOfTwo",
                 {"vantorine", "--flag", "vantorine://open?path=/dashboard"},
                 std::nullopt},
        ArgsCase{"LinkFollowedByAnother",
                 {"vantorine", "vantorine://open?path=/dashboard", "--flag"},
                 std::nullopt},
        ArgsCase{"NotAUrl", {"vantorine", "dashboard"}, std::nullopt},
        ArgsCase{"NotUtf8", {"vantorine", "vantorine://open?path=/p/\xFF"}, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(NewState, IsSixtyFourLowerCaseHexDigitsAndFresh) {
  const std::string first = new_state();
  const std::string second = new_state();
  for (const auto& state : {first, second}) {
    EXPECT_EQ(state.size(), 64u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
  }
  EXPECT_NE(first, second);
}

// libsodium reports a failing random source through its misuse handler, which
// must end the process with our message.
TEST(NewStateDeathTest, FailingRandomSourceIsFatal) {
  EXPECT_DEATH(
      {
        (void)new_state();
        ::sodium_misuse();
      },
      "^the system has randomness");
}

struct SignInUrlCase {
  const char* name;
  std::string_view site;
  std::string_view href;
};

class SignInUrl : public testing::TestWithParam<SignInUrlCase> {};

TEST_P(SignInUrl, IsTheSignInPageOnTheSitesOrigin) {
  const auto site = Site::create(GetParam().site);
  ASSERT_TRUE(site.has_value()) << site.error();
  const auto url = sign_in_url(*site, state32, site->scheme());
  EXPECT_EQ(url.href(), GetParam().href);
  // The address must read back as the same URL.
  const auto reparsed = platform::url::parse(url.href());
  ASSERT_TRUE(reparsed.has_value()) << reparsed.error();
  EXPECT_EQ(*reparsed, url);
}

INSTANTIATE_TEST_SUITE_P(
    Sites, SignInUrl,
    testing::Values(
        SignInUrlCase{"Origin", "https://app.example",
                      "https://app.example/desktop/sign-in?state=aZ0-_9xYaZ0-_9xYaZ0-_9xYaZ0-_9xY"
                      "&scheme=vantorine"},
        SignInUrlCase{"PathQueryAndPortOfTheAddressDropped",
                      "https://app.example:8443/some/path?x=1#y",
                      "https://app.example:8443/desktop/sign-in?state=aZ0-_9xYaZ0-_9xYaZ0-_9xYaZ0-"
                      "_9xY&scheme=vantorine"},
        SignInUrlCase{"Http", "http://localhost:5173/",
                      "http://localhost:5173/desktop/sign-in?state=aZ0-_9xYaZ0-_9xYaZ0-_9xYaZ0-_"
                      "9xY&scheme=vantorine"}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace vantorine
