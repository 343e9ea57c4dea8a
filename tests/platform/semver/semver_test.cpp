/*
 * Tests parsing, printing and ordering of semantic versions. Good cases check every parsed part
 * and that to_string gives back the exact input. Bad cases check the whole error text: the quoted
 * input, then a reason. The ordering test compares every pair from a strictly ascending list, so
 * both <=> and == must match the pair's positions in the list.
 */
#include "platform/semver/semver.h"

#include <gtest/gtest.h>

namespace platform::semver {
namespace {

struct GoodCase {
  const char* name;
  const char* text;
  std::uint64_t major, minor, patch;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

class ParseGood : public testing::TestWithParam<GoodCase> {};

// Comparing to_string with the input shows the text survives parsing unchanged, including leading
// zeros in build identifiers.
TEST_P(ParseGood, ReadsEveryPartAndWritesTheSameText) {
  const auto& c = GetParam();
  const auto version = Version::parse(c.text);
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_EQ(version->major, c.major);
  EXPECT_EQ(version->minor, c.minor);
  EXPECT_EQ(version->patch, c.patch);
  EXPECT_EQ(version->pre_release, c.pre_release);
  EXPECT_EQ(version->build, c.build);
  EXPECT_EQ(version->to_string(), c.text);
}

// LargestNumber is the largest value a std::uint64_t holds, and TooLarge in the bad cases is one
// more. BuildLeadingZero passes while PreReleaseLeadingZero fails, because only build identifiers
// may start with zero.
INSTANTIATE_TEST_SUITE_P(
    Versions, ParseGood,
    testing::Values(
        GoodCase{"Zero", "0.0.0", 0, 0, 0, {}, {}},
        GoodCase{"Plain", "10.20.30", 10, 20, 30, {}, {}},
        GoodCase{"PreRelease", "1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
        GoodCase{"PreReleaseZero", "1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
        GoodCase{"HyphensInIdentifiers", "1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
        GoodCase{"Build", "1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
        GoodCase{"BuildLeadingZero", "1.2.3+001", 1, 2, 3, {}, {"001"}},
        GoodCase{
            "Both", "1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
        GoodCase{"HyphenAfterPlus",
                 "1.0.0+21AF26D3----117B344092BD",
                 1,
                 0,
                 0,
                 {},
                 {"21AF26D3----117B344092BD"}},
        GoodCase{"LargestNumber", "18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}}),
    [](const auto& test) { return std::string(test.param.name); });

struct BadCase {
  const char* name;
  const char* text;
  const char* reason; // what the error text says after "isn't a semantic version: "
};

class ParseBad : public testing::TestWithParam<BadCase> {};

TEST_P(ParseBad, FailsNamingTheTextAndTheReason) {
  const auto& c = GetParam();
  const auto version = Version::parse(c.text);
  // If the text parses when it shouldn't, the failure message prints the version that was read.
  ASSERT_FALSE(version.has_value()) << version->to_string();
  EXPECT_EQ(version.error(),
            "\"" + std::string(c.text) + "\" isn't a semantic version: " + c.reason);
}

// The core is the text before the first '-' or '+', as with "1.2" from "1.2-rc.1". Blanks are
// never trimmed, so " 1" and "3 " are named as they stand.
INSTANTIATE_TEST_SUITE_P(
    Versions, ParseBad,
    testing::Values(
        BadCase{"Empty", "", "expected MAJOR.MINOR.PATCH, found \"\""},
        BadCase{"TwoNumbers", "1.2-rc.1", "expected MAJOR.MINOR.PATCH, found \"1.2\""},
        BadCase{"FourNumbers", "1.2.3.4+b", "expected MAJOR.MINOR.PATCH, found \"1.2.3.4\""},
        BadCase{"LeadingV", "v1.2.3", "the major version \"v1\" isn't a number"},
        BadCase{"LeadingBlank", " 1.2.3", "the major version \" 1\" isn't a number"},
        BadCase{"TrailingBlank", "1.2.3 ", "the patch version \"3 \" isn't a number"},
        BadCase{"EmptyMinor", "1..3", "the minor version \"\" isn't a number"},
        BadCase{"LeadingZeroMajor", "01.2.3", "the major version \"01\" has a leading zero"},
        BadCase{"LeadingZeroPatch", "1.2.03", "the patch version \"03\" has a leading zero"},
        BadCase{"TooLarge", "18446744073709551616.0.0",
                "the major version \"18446744073709551616\" is too large"},
        BadCase{"EmptyPreRelease", "1.2.3-", "a pre-release identifier is empty"},
        BadCase{"EmptyPreReleaseIdentifier", "1.2.3-a..b", "a pre-release identifier is empty"},
        BadCase{"EmptyBuild", "1.2.3+", "a build identifier is empty"},
        BadCase{"PreReleaseLeadingZero", "1.2.3-01",
                "the pre-release identifier \"01\" has a leading zero"},
        BadCase{"Underscore", "1.2.3-a_b",
                "the pre-release identifier \"a_b\" holds a character other than ASCII letters, "
                "digits and \"-\""},
        BadCase{"SecondPlus", "1.2.3+a+b",
                "the build identifier \"a+b\" holds a character other than ASCII letters, digits "
                "and \"-\""},
        BadCase{"NonAscii", "1.2.3-b\xC3\xA9ta",
                "the pre-release identifier \"b\xC3\xA9ta\" holds a character other than ASCII "
                "letters, digits and \"-\""}),
    [](const auto& test) { return std::string(test.param.name); });

// A text that fails to parse is reported, and a default Version is returned so the comparison loop
// keeps going.
Version parsed(const char* text) {
  auto version = Version::parse(text);
  EXPECT_TRUE(version.has_value()) << text;
  return version.value_or(Version{});
}

// Strictly ascending, by semantic-versioning precedence and then build metadata.
const char* const ascending[] = {
    "0.9.99",
    "1.0.0-0",
    "1.0.0-2",
    "1.0.0-10",
    "1.0.0-99999999999999999999", // numeric identifiers beyond 64 bits
    "1.0.0-100000000000000000000",
    "1.0.0-Z", // ASCII order: capitals first
    "1.0.0-alpha",
    "1.0.0-alpha.1",
    "1.0.0-alpha.beta",
    "1.0.0-beta",
    "1.0.0-beta.2",
    "1.0.0-beta.11",
    "1.0.0-rc.1",
    "1.0.0-rc.1+build",
    "1.0.0",
    "1.0.0+0",
    "1.0.0+01",
    "1.0.0+1",
    "1.0.0+2",
    "1.0.0+10",
    "1.0.0+10.a",
    "1.0.0+a",
    "1.0.1",
    "1.1.0",
    "2.0.0",
    "10.0.0",
};

// Every pair is compared, each element with itself included. The list requires numeric pre-release
// identifiers to compare as numbers even past 64 bits, a release to sort after its pre-releases,
// and build metadata to break ties only after precedence, as in "1.0.0-rc.1" < "1.0.0-rc.1+build"
// < "1.0.0".
TEST(VersionOrder, FollowsPrecedenceThenBuildMetadata) {
  for (std::size_t i = 0; i < std::size(ascending); ++i) {
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      const Version a = parsed(ascending[i]);
      const Version b = parsed(ascending[j]);
      EXPECT_EQ(a <=> b, i <=> j);
      EXPECT_EQ(a == b, i == j);
    }
  }
}

// Equality covers build metadata too: "+01" differs from "+1", and no build differs from "+0".
TEST(VersionOrder, EqualOnlyWhenEveryPartIs) {
  EXPECT_EQ(parsed("1.0.0-rc.1+b.2"), parsed("1.0.0-rc.1+b.2"));
  EXPECT_NE(parsed("1.0.0+01"), parsed("1.0.0+1"));
  EXPECT_NE(parsed("1.0.0"), parsed("1.0.0+0"));
}

} // namespace
} // namespace platform::semver
