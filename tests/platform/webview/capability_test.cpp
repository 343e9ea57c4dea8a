#include "platform/webview/builtin_pages.h"
#include "platform/webview/capability.h"
#include "platform/webview/detail/capabilities.h"
#include "platform/webview/detail/url_pattern.h"

#include <gtest/gtest.h>

namespace platform::webview {
namespace {

struct GlobCase {
  std::string name;
  std::string pattern;
  std::string text;
  bool matches;
};

void PrintTo(const GlobCase& c, std::ostream* out) {
  *out << c.name;
}

class Glob : public testing::TestWithParam<GlobCase> {};

TEST_P(Glob, Matches) {
  const auto& c = GetParam();
  EXPECT_EQ(detail::glob_match(c.pattern, c.text), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, Glob,
    testing::Values(GlobCase{"StarMatchesEverything", "*", "window-7", true},
                    GlobCase{"StarMatchesNothing", "*", "", true},
                    GlobCase{"ExactLabel", "main", "main", true},
                    GlobCase{"ExactLabelIsNoPrefix", "main", "main-2", false},
                    GlobCase{"PrefixStar", "window-*", "window-12", true},
                    GlobCase{"PrefixStarOtherPrefix", "window-*", "popup-12", false},
                    GlobCase{"StarInTheMiddleBacktracks", "a*c", "abcbc", true},
                    GlobCase{"StarInTheMiddleNeedsTheEnd", "a*c", "abcd", false},
                    GlobCase{"TwoStars", "*b*d", "abcabcd", true}),
    [](const auto& param_info) { return param_info.param.name; });

struct PatternCase {
  std::string name;
  std::string pattern;
  std::string url;
  bool matches;
};

void PrintTo(const PatternCase& c, std::ostream* out) {
  *out << c.name;
}

class UrlPatternMatch : public testing::TestWithParam<PatternCase> {};

TEST_P(UrlPatternMatch, MatchesSameOriginAndPath) {
  const auto& c = GetParam();
  auto pattern = detail::UrlPattern::parse(c.pattern);
  ASSERT_TRUE(pattern) << pattern.error();
  auto url = url::parse(c.url);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(pattern->matches(*url), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, UrlPatternMatch,
    testing::Values(
        PatternCase{"Root", "https://site.example/*", "https://site.example/", true},
        PatternCase{"PathAndQuery", "https://site.example/*", "https://site.example/a/b?c=1#d",
                    true},
        PatternCase{"DefaultPortWritten", "https://site.example/*", "https://site.example:443/a",
                    true},
        PatternCase{"HostCaseFolded", "https://site.example/*", "https://SITE.example/a", true},
        PatternCase{"OtherScheme", "https://site.example/*", "http://site.example/", false},
        PatternCase{"OtherPort", "http://127.0.0.1:8080/*", "http://127.0.0.1:8081/", false},
        PatternCase{"SamePort", "http://127.0.0.1:8080/*", "http://127.0.0.1:8080/x", true},
        PatternCase{"LongerHost", "https://site.example/*", "https://site.example.evil.org/",
                    false},
        PatternCase{"Subdomain", "https://site.example/*", "https://www.site.example/", false},
        PatternCase{"UserInfoLooksLikeTheHost", "https://site.example/*",
                    "https://site.example@evil.org/", false},
        PatternCase{"SiteInTheQuery", "https://site.example/*",
                    "https://evil.org/?https://site.example/", false},
        PatternCase{"PathPrefix", "https://site.example/app/*", "https://site.example/app/x", true},
        PatternCase{"OutsideThePathPrefix", "https://site.example/app/*",
                    "https://site.example/other", false},
        PatternCase{"BuiltinPage", "https://site.example/*", "app://localhost/index.html", false},
        PatternCase{"OpaqueOrigin", "https://site.example/*", "about:blank", false}),
    [](const auto& param_info) { return param_info.param.name; });

struct BadPatternCase {
  std::string name;
  std::string pattern;
  std::string error;
};

void PrintTo(const BadPatternCase& c, std::ostream* out) {
  *out << c.name;
}

class UrlPatternParse : public testing::TestWithParam<BadPatternCase> {};

TEST_P(UrlPatternParse, RejectsMalformedPatterns) {
  const auto& c = GetParam();
  auto pattern = detail::UrlPattern::parse(c.pattern);
  ASSERT_FALSE(pattern);
  EXPECT_EQ(pattern.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, UrlPatternParse,
    testing::Values(
        BadPatternCase{"NoScheme", "site.example/*",
                       "URL pattern \"site.example/*\" has no scheme and host"},
        BadPatternCase{"NoPath", "https://site.example",
                       "URL pattern \"https://site.example\" has no path (\"/*\" stands for "
                       "every page)"},
        BadPatternCase{"WildcardHost", "https://*.site.example/*",
                       "URL pattern \"https://*.site.example/*\" has a \"*\" before its path"},
        BadPatternCase{"BadPort", "https://site.example:99999/*",
                       "URL pattern \"https://site.example:99999/*\": invalid port number"},
        BadPatternCase{"NoOrigin", "app://localhost/*",
                       "URL pattern \"app://localhost/*\" names no origin"}),
    [](const auto& param_info) { return param_info.param.name; });

// One application's permissions and capabilities.
class CapabilityCheck : public testing::Test {
protected:
  CapabilityCheck() : capabilities_(permissions()) {
    EXPECT_TRUE(capabilities_.add({"site",
                                   BuiltinPages::Included,
                                   {"https://site.example/*"},
                                   {"*"},
                                   {"allow-echo", "allow-other"}}));
    EXPECT_TRUE(capabilities_.add({"no-echo-in-popups",
                                   BuiltinPages::Excluded,
                                   {"https://site.example/*"},
                                   {"popup-*"},
                                   {"deny-echo"}}));
  }

  static std::vector<detail::Permission> permissions() {
    std::vector<detail::Permission> list;
    for (const std::string command : {"echo", "other", "third"}) {
      list.push_back({"allow-" + command, {command}, {}});
      list.push_back({"deny-" + command, {}, {command}});
    }
    return list;
  }

  detail::Capabilities capabilities_;
};

struct CheckCase {
  std::string name;
  std::string command;
  std::string url;
  std::string window;
  std::string error; // empty: allowed
};

void PrintTo(const CheckCase& c, std::ostream* out) {
  *out << c.name;
}

class CapabilityDecision : public CapabilityCheck, public testing::WithParamInterface<CheckCase> {};

TEST_P(CapabilityDecision, AllowsOnlyWhatAnApplyingCapabilityGrants) {
  const auto& c = GetParam();
  auto checked = capabilities_.check(c.command, c.url, c.window);
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Decisions, CapabilityDecision,
    testing::Values(CheckCase{"SitePage", "echo", "https://site.example/dashboard", "main", ""},
                    CheckCase{"BuiltinPage", "echo", "app://localhost/index.html", "main", ""},
                    CheckCase{"OtherOrigin", "echo", "https://other.example/", "main",
                              "command echo is not allowed on https://other.example/"},
                    CheckCase{"DenialWins", "echo", "https://site.example/", "popup-1",
                              "command echo is denied on https://site.example/"},
                    CheckCase{"OtherCommandInPopup", "other", "https://site.example/", "popup-1",
                              ""},
                    CheckCase{"NotGranted", "third", "https://site.example/", "main",
                              "command third is not allowed on https://site.example/"},
                    CheckCase{"AboutBlank", "echo", "about:blank", "main",
                              "command echo is not allowed on about:blank"},
                    CheckCase{"NotAUrl", "echo", "not a url", "main",
                              "command echo is not allowed on not a url"},
                    CheckCase{"BuiltinLookalike", "echo", "app://localhost.evil/index.html", "main",
                              "command echo is not allowed on app://localhost.evil/index.html"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(CapabilityCheck, BuiltinPagesOnlyWhenIncluded) {
  detail::Capabilities capabilities(permissions());
  ASSERT_TRUE(capabilities.add(
      {"remote-only", BuiltinPages::Excluded, {"https://site.example/*"}, {"*"}, {"allow-echo"}}));
  EXPECT_TRUE(capabilities.check("echo", "https://site.example/", "main"));
  EXPECT_FALSE(capabilities.check("echo", "app://localhost/index.html", "main"));
}

struct AddCase {
  std::string name;
  Capability capability;
  std::string error;
};

void PrintTo(const AddCase& c, std::ostream* out) {
  *out << c.name;
}

class CapabilityAdd : public CapabilityCheck, public testing::WithParamInterface<AddCase> {};

TEST_P(CapabilityAdd, RejectsInconsistentCapabilities) {
  const auto& c = GetParam();
  auto added = capabilities_.add(c.capability);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CapabilityAdd,
    testing::Values(
        AddCase{"NoIdentifier",
                {"", BuiltinPages::Included, {}, {"*"}, {"allow-echo"}},
                "a capability needs an identifier"},
        AddCase{"TakenIdentifier",
                {"site", BuiltinPages::Included, {}, {"*"}, {"allow-echo"}},
                "capability site exists already"},
        AddCase{"UnknownPermission",
                {"more", BuiltinPages::Included, {}, {"*"}, {"allow-echo", "allow-everything"}},
                "capability more names the unknown permission allow-everything"},
        AddCase{"BadPattern",
                {"more", BuiltinPages::Excluded, {"https://x"}, {"*"}, {}},
                "capability more: URL pattern \"https://x\" has no path (\"/*\" stands for "
                "every page)"}),
    [](const auto& param_info) { return param_info.param.name; });

struct BuiltinUrlCase {
  std::string name;
  std::string url;
  bool builtin;
};

void PrintTo(const BuiltinUrlCase& c, std::ostream* out) {
  *out << c.name;
}

class BuiltinUrl : public testing::TestWithParam<BuiltinUrlCase> {};

TEST_P(BuiltinUrl, RecognisesOnlyTheShellsAddresses) {
  EXPECT_EQ(is_builtin_page_url(GetParam().url), GetParam().builtin);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, BuiltinUrl,
    testing::Values(BuiltinUrlCase{"Page", builtin_page_url("index.html"), true},
                    BuiltinUrlCase{"PageWithSlash", builtin_page_url("/a/b.js"), true},
                    BuiltinUrlCase{"OtherHost", "app://elsewhere/index.html", false},
                    BuiltinUrlCase{"WithPort", "app://localhost:8/index.html", false},
                    BuiltinUrlCase{"Http", "http://localhost/index.html", false},
                    BuiltinUrlCase{"Garbage", "::", false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(BuiltinUrl, AddsTheSlash) {
  EXPECT_EQ(builtin_page_url("index.html"), "app://localhost/index.html");
  EXPECT_EQ(builtin_page_url("/index.html"), "app://localhost/index.html");
}

} // namespace
} // namespace platform::webview
