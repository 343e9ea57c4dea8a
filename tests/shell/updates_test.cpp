#include "shell/updates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace vantorine::shell {
namespace {

constexpr const char* override_variable = "VANTORINE_APP_UPDATE_URL";

// Each test starts from an environment without the two variables.
class UpdatesEnvironment {
public:
  UpdatesEnvironment() { clear(); }
  ~UpdatesEnvironment() { clear(); }
  UpdatesEnvironment(const UpdatesEnvironment&) = delete;
  UpdatesEnvironment& operator=(const UpdatesEnvironment&) = delete;

  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

private:
  static void clear() {
    ::unsetenv("VANTORINE_UPDATE_CHANNEL");
    ::unsetenv(override_variable);
  }
};

struct ChannelCase {
  const char* name;
  std::optional<std::string> value;
  std::string channel;
};

class Channel : public testing::TestWithParam<ChannelCase> {};

TEST_P(Channel, IsTheTrimmedLowerCaseValueOrStable) {
  const UpdatesEnvironment environment;
  UpdatesEnvironment::set("VANTORINE_UPDATE_CHANNEL", GetParam().value);
  EXPECT_EQ(channel(), GetParam().channel);
}

INSTANTIATE_TEST_SUITE_P(
    Values, Channel,
    testing::Values(
        ChannelCase{"Unset", std::nullopt, "stable"}, ChannelCase{"Beta", "beta", "beta"},
        ChannelCase{"TrimmedAndLowerCased", " Beta ", "beta"},
        ChannelCase{"TrimmedLineBreak", "nightly2\n", "nightly2"},
        ChannelCase{"UnicodeWhiteSpaceTrimmed", "\xC2\xA0rc1\xE3\x80\x80", "rc1"},
        ChannelCase{"StableInCapitals", "STABLE", "stable"}, ChannelCase{"Empty", "", "stable"},
        ChannelCase{"Blank", "   ", "stable"}, ChannelCase{"Hyphen", "beta-2", "stable"},
        ChannelCase{"Underscore", "nightly_1", "stable"}, ChannelCase{"Dot", "beta.1", "stable"},
        ChannelCase{"InnerSpace", "be ta", "stable"},
        ChannelCase{"NonAsciiLetter", "b\xC3\xAAta", "stable"},
        ChannelCase{"DottedCapitalI", "\xC4\xB0nsider", "stable"},
        ChannelCase{"KelvinSignLowerCasesToK",
                    "\xE2\x84\xAA"
                    "elvin",
                    "kelvin"},
        ChannelCase{"NotUtf8", "beta\xFF", "stable"}),
    [](const auto& test) { return std::string(test.param.name); });

struct OnChannelCase {
  const char* name;
  std::string_view address;
  std::string_view channel;
  std::string_view result;
};

class OnChannel : public testing::TestWithParam<OnChannelCase> {};

TEST_P(OnChannel, RewritesOnlyAFinalStableFeed) {
  EXPECT_EQ(on_channel(GetParam().address, GetParam().channel), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, OnChannel,
    testing::Values(
        OnChannelCase{"Moved", "https://r.example/desktop/stable/latest.json", "beta",
                      "https://r.example/desktop/beta/latest.json"},
        OnChannelCase{"Stable", "https://r.example/desktop/stable/latest.json", "stable",
                      "https://r.example/desktop/stable/latest.json"},
        OnChannelCase{"ShortestThatMoves", "/stable/latest.json", "rc", "/rc/latest.json"},
        OnChannelCase{"NoSlashBefore", "stable/latest.json", "rc", "stable/latest.json"},
        OnChannelCase{"QueryAfter", "https://r.example/desktop/stable/latest.json?x=1", "beta",
                      "https://r.example/desktop/stable/latest.json?x=1"},
        OnChannelCase{"CapitalisedSegment", "https://r.example/desktop/Stable/latest.json", "beta",
                      "https://r.example/desktop/Stable/latest.json"},
        OnChannelCase{"LongerSegment", "https://r.example/desktop/unstable/latest.json", "beta",
                      "https://r.example/desktop/unstable/latest.json"},
        OnChannelCase{"TrailingSlash", "https://r.example/stable/latest.json/", "beta",
                      "https://r.example/stable/latest.json/"}),
    [](const auto& test) { return std::string(test.param.name); });

struct OverrideCase {
  const char* name;
  std::optional<std::string> value;
  std::optional<std::string> base;
};

class OverrideUrl : public testing::TestWithParam<OverrideCase> {};

TEST_P(OverrideUrl, IsTheTrimmedBaseWithoutTrailingSlashes) {
  const UpdatesEnvironment environment;
  UpdatesEnvironment::set(override_variable, GetParam().value);
  EXPECT_EQ(override_url(override_variable), GetParam().base);
}

INSTANTIATE_TEST_SUITE_P(
    Values, OverrideUrl,
    testing::Values(
        OverrideCase{"Unset", std::nullopt, std::nullopt},
        OverrideCase{"Plain", "https://feed.example/beta", "https://feed.example/beta"},
        OverrideCase{"EveryTrailingSlash", "https://feed.example///", "https://feed.example"},
        OverrideCase{"TrimmedFirst", " \thttps://feed.example/x/ \n", "https://feed.example/x"},
        OverrideCase{"InnerBlankKept", "https://feed.example/ /", "https://feed.example/ "},
        OverrideCase{"NotChecked", "feed.example", "feed.example"},
        OverrideCase{"Empty", "", std::nullopt}, OverrideCase{"Blank", "  ", std::nullopt},
        OverrideCase{"Slash", "/", std::nullopt}, OverrideCase{"Slashes", " /// ", std::nullopt},
        OverrideCase{"NotUtf8", "https://feed.example/\xFF", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

const char* const stable_feed = "https://releases.example/desktop/stable/latest.json";

struct EndpointsCase {
  const char* name;
  std::optional<std::string> channel;
  std::optional<std::string> override_base;
  std::vector<std::string> configured;
  std::expected<std::vector<std::string>, std::string> hrefs;
};

class Endpoints : public testing::TestWithParam<EndpointsCase> {};

TEST_P(Endpoints, ListTheFeedsToAsk) {
  const auto& c = GetParam();
  const UpdatesEnvironment environment;
  UpdatesEnvironment::set("VANTORINE_UPDATE_CHANNEL", c.channel);
  UpdatesEnvironment::set(override_variable, c.override_base);
  const auto urls = endpoints(c.configured, override_variable);
  ASSERT_EQ(urls.has_value(), c.hrefs.has_value())
      << (urls ? "a list" : urls.error()) << " / " << (c.hrefs ? "a list" : c.hrefs.error());
  if (!urls) {
    EXPECT_EQ(urls.error(), c.hrefs.error());
    return;
  }
  std::vector<std::string> hrefs;
  for (const auto& url : *urls) {
    hrefs.push_back(url.href());
  }
  EXPECT_EQ(hrefs, *c.hrefs);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, Endpoints,
    testing::Values(
        EndpointsCase{"BuiltIn",
                      std::nullopt,
                      std::nullopt,
                      {stable_feed},
                      std::vector<std::string>{stable_feed}},
        EndpointsCase{
            "Channel",
            " Beta ",
            std::nullopt,
            {stable_feed},
            std::vector<std::string>{"https://releases.example/desktop/beta/latest.json"}},
        EndpointsCase{"InvalidChannel",
                      "beta-2",
                      std::nullopt,
                      {stable_feed},
                      std::vector<std::string>{stable_feed}},
        EndpointsCase{"EachConfiguredInOrder",
                      "rc",
                      std::nullopt,
                      {"https://a.example/stable/latest.json", "https://b.example/feed.json"},
                      std::vector<std::string>{"https://a.example/rc/latest.json",
                                               "https://b.example/feed.json"}},
        EndpointsCase{"OverrideReplacesAll",
                      "beta",
                      "https://feed.example/base///",
                      {stable_feed, "https://b.example/stable/latest.json"},
                      std::vector<std::string>{"https://feed.example/base/latest.json"}},
        EndpointsCase{"OverrideOfAnotherScheme",
                      std::nullopt,
                      "http://feed.example",
                      {},
                      std::vector<std::string>{"http://feed.example/latest.json"}},
        EndpointsCase{"SlashOverrideIsUnset",
                      std::nullopt,
                      "/",
                      {stable_feed},
                      std::vector<std::string>{stable_feed}},
        EndpointsCase{"ParsedByTheStandard",
                      "beta",
                      std::nullopt,
                      {"HTTPS://Releases.Example/a/../{{target}}/stable/latest.json"},
                      std::vector<std::string>{
                          "https://releases.example/%7B%7Btarget%7D%7D/beta/latest.json"}},
        EndpointsCase{"NoneConfigured", std::nullopt, std::nullopt, {}, std::vector<std::string>{}},
        EndpointsCase{"OverrideWithoutScheme",
                      std::nullopt,
                      "feed.example/",
                      {stable_feed},
                      std::unexpected("feed.example/latest.json: relative URL without a base")},
        EndpointsCase{"FirstUnparsableStops",
                      std::nullopt,
                      std::nullopt,
                      {stable_feed, "not a feed", "also not"},
                      std::unexpected("not a feed: relative URL without a base")}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Endpoints, ReadTheEnvironmentAtEveryCall) {
  const UpdatesEnvironment environment;
  const std::vector<std::string> configured = {stable_feed};
  const auto href = [&] {
    const auto urls = endpoints(configured, override_variable);
    return urls && urls->size() == 1 ? urls->front().href() : std::string("?");
  };
  EXPECT_EQ(href(), stable_feed);
  UpdatesEnvironment::set("VANTORINE_UPDATE_CHANNEL", "beta");
  EXPECT_EQ(href(), "https://releases.example/desktop/beta/latest.json");
  UpdatesEnvironment::set(override_variable, "https://feed.example");
  EXPECT_EQ(href(), "https://feed.example/latest.json");
  UpdatesEnvironment::set(override_variable, std::nullopt);
  UpdatesEnvironment::set("VANTORINE_UPDATE_CHANNEL", std::nullopt);
  EXPECT_EQ(href(), stable_feed);
}

TEST(Endpoints, ReadOnlyTheNamedOverride) {
  const UpdatesEnvironment environment;
  UpdatesEnvironment::set(override_variable, "https://feed.example");
  const std::vector<std::string> configured = {stable_feed};
  const auto urls = endpoints(configured, "VANTORINE_TEST_OTHER_FEED");
  ASSERT_TRUE(urls.has_value()) << urls.error();
  ASSERT_EQ(urls->size(), 1u);
  EXPECT_EQ(urls->front().href(), stable_feed);
}

} // namespace
} // namespace vantorine::shell
