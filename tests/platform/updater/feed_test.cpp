/*
 * Table-driven tests of read_feed and check_rfc3339. read_feed turns an update feed's JSON text
 * into a release or into an error tagged with a FeedFault, and check_rfc3339 validates a timestamp
 * string. A FeedCase with no fault must read, and its version must print as the expected text. A
 * failing case must carry the given fault and a message that starts with the expected prefix. The
 * table sorts failures into NotFeed, for well-formed JSON that is not a usable feed, and NotJson,
 * for bodies that cannot be decoded at all. Date cases compare the whole error text.
 */
#include "platform/updater/detail/feed.h"

#include <gtest/gtest.h>

namespace {

using platform::updater::detail::check_rfc3339;
using platform::updater::detail::FeedFault;
using platform::updater::detail::read_feed;

// One row of the feed table. Leaving fault at nullopt means the body is expected to read.
struct FeedCase {
  // PrintTo lets gtest print the case by its name in failure output instead of dumping the
  // struct's bytes.
  friend void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string body;
  std::string version_or_error; // the version when it reads, else the error's beginning
  std::optional<FeedFault> fault = std::nullopt;
};

class FeedTest : public testing::TestWithParam<FeedCase> {};

TEST_P(FeedTest, ReadsTheDocument) {
  const auto& c = GetParam();
  // The same body text goes through read_feed in both branches. The result is either a release or
  // an error holding a fault and a message.
  auto release = read_feed(c.body);
  if (!c.fault) {
    // Text streamed after an ASSERT is evaluated only when the assertion fails, so error() is read
    // only when the release is missing.
    ASSERT_TRUE(release) << release.error().message;
    EXPECT_EQ(release->version.to_string(), c.version_or_error);
  } else {
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().fault, *c.fault);
    // Only the beginning is compared, so a message that ends in a parser-supplied detail still
    // matches. An example is "invalid value for `version`: " followed by the semver parser's
    // reason.
    EXPECT_TRUE(release.error().message.starts_with(c.version_or_error)) << release.error().message;
  }
}

// A single platform entry with an absolute URL and a signature. with_platforms reuses it.
constexpr auto entry = R"({"url":"https://h/p.tar.gz","signature":"c2ln"})";

// Builds a feed whose platforms map holds one entry and splices extra in before the final brace.
// To add top-level keys, extra must therefore start with a comma. For example, with_platforms("")
// yields {"version":"1.2.0","platforms":{"darwin-x86_64-app":{...}}}.
std::string with_platforms(const std::string& extra) {
  return std::string(R"({"version":"1.2.0","platforms":{"darwin-x86_64-app":)") + entry + "}" +
         extra + "}";
}

// Each case is named after its name field, so names must be unique and valid gtest identifiers.
// The table shows that "v" prefixes are stripped, "name" stands in for "version", a null platforms
// falls back to the top-level url, and unknown keys, null notes and a leap second (:60) are
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, FeedTest,
    testing::Values(
        FeedCase{"Platforms", with_platforms(""), "1.2.0"},
        FeedCase{"TopLevelUrl", R"({"version":"2.0.0","url":"https://h/a","signature":"s"})",
                 "2.0.0"},
        FeedCase{"LeadingVsRemoved",
                 R"({"version":"vv1.0.0-rc.1+b","url":"https://h/a","signature":"s"})",
                 "1.0.0-rc.1+b"},
        FeedCase{"NameForVersion", R"({"name":"1.0.1","url":"https://h/a","signature":"s"})",
                 "1.0.1"},
        FeedCase{
            "NotesDateAndUnknownKeys",
            with_platforms(R"(,"notes":null,"pub_date":"2024-02-29T23:59:60.123+05:30","x":[1])"),
            "1.2.0"},
        FeedCase{"NullPlatformsUseTopLevel",
                 R"({"version":"1.0.0","platforms":null,"url":"https://h/a","signature":"s"})",
                 "1.0.0"},
        // Failures that let the next address be asked.
        FeedCase{"DuplicateKey",
                 R"({"version":"1.0.0","version":"2.0.0","url":"https://h/a","signature":"s"})",
                 "duplicate field `version`", FeedFault::NotFeed},
        FeedCase{
            "DuplicateKeyInPlatformEntry",
            R"({"version":"1.0.0","platforms":{"k":{"url":"https://h/a","url":"https://h/b","signature":"s"}}})",
            "duplicate field `url`", FeedFault::NotFeed},
        FeedCase{"VersionAndName",
                 R"({"version":"1.0.0","name":"1.0.0","url":"https://h/a","signature":"s"})",
                 "duplicate field `version`", FeedFault::NotFeed},
        FeedCase{"NoVersion", R"({"url":"https://h/a","signature":"s"})", "missing field `version`",
                 FeedFault::NotFeed},
        FeedCase{"VersionNotSemver", R"({"version":"1.0","url":"https://h/a","signature":"s"})",
                 "invalid value for `version`: ", FeedFault::NotFeed},
        FeedCase{"VersionNotString", R"({"version":1,"url":"https://h/a","signature":"s"})",
                 "invalid type for `version`", FeedFault::NotFeed},
        FeedCase{"NoUrl", R"({"version":"1.0.0","signature":"s"})",
                 "the `url` field was not set on the updater response", FeedFault::NotFeed},
        FeedCase{"NoSignature", R"({"version":"1.0.0","url":"https://h/a"})",
                 "the `signature` field was not set on the updater response", FeedFault::NotFeed},
        FeedCase{"RelativeUrl", R"({"version":"1.0.0","url":"/a","signature":"s"})",
                 "invalid value for `url`: ", FeedFault::NotFeed},
        FeedCase{"BadDate", with_platforms(R"(,"pub_date":"2024-02-30T00:00:00Z")"),
                 "invalid value for `pub_date`: the day is out of range", FeedFault::NotFeed},
        FeedCase{"NotesNumber", with_platforms(R"(,"notes":5)"), "invalid type for `notes`",
                 FeedFault::NotFeed},
        FeedCase{"EntryWithoutSignature",
                 R"({"version":"1.0.0","platforms":{"k":{"url":"https://h/a"}}})",
                 "missing field `signature` in platform `k`", FeedFault::NotFeed},
        FeedCase{"PlatformsArray", R"({"version":"1.0.0","platforms":[]})",
                 "invalid type for `platforms`", FeedFault::NotFeed},
        FeedCase{"NotAnObject", R"(["1.0.0"])", "invalid type", FeedFault::NotFeed},
        // Failures that end the check.
        FeedCase{"Html", "<!doctype html><p>hello</p>",
                 "error decoding response body: ", FeedFault::NotJson},
        FeedCase{"Truncated", R"({"version":"1.0.0")",
                 "error decoding response body: ", FeedFault::NotJson},
        FeedCase{"Empty", "", "error decoding response body: ", FeedFault::NotJson},
        FeedCase{"InvalidUtf8", "{\"version\":\"1.0.0\xff\"}",
                 "error decoding response body: ", FeedFault::NotJson}),
    [](const auto& param_info) { return param_info.param.name; });

// A date string paired with the exact expected error, or nullopt when the string must be accepted.
struct DateCase {
  friend void PrintTo(const DateCase& c, std::ostream* os) { *os << c.text; }
  std::string text;
  std::optional<std::string> error;
};

class Rfc3339Test : public testing::TestWithParam<DateCase> {};

TEST_P(Rfc3339Test, ChecksForm) {
  // The result is either success or an error string that is compared in full.
  auto checked = check_rfc3339(GetParam().text);
  if (GetParam().error) {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), *GetParam().error);
  } else {
    EXPECT_TRUE(checked) << checked.error();
  }
}

// Cases are named by index because the date texts contain characters gtest does not allow in test
// names. The table shows a lowercase "t", microseconds and a -11:30 offset being accepted.
// 2000-02-29 passes because 2000 is divisible by 400, while 1900-02-29 is refused because 1900 is
// divisible by 100 but not by 400.
INSTANTIATE_TEST_SUITE_P(
    Table, Rfc3339Test,
    testing::Values(
        DateCase{"2024-05-01T12:30:00Z", std::nullopt},
        DateCase{"2024-05-01t12:30:00.000001-11:30", std::nullopt},
        DateCase{"2000-02-29T00:00:00Z", std::nullopt},
        DateCase{"1900-02-29T00:00:00Z", "the day is out of range"},
        DateCase{"2024-13-01T00:00:00Z", "the month is out of range"},
        DateCase{"2024-05-01 12:30:00Z", "expected `T` between the date and the time"},
        DateCase{"2024-05-01T24:00:00Z", "the time is out of range"},
        DateCase{"2024-05-01T12:30:00", "expected a date and time like 2024-05-01T12:30:00Z"},
        DateCase{"2024-05-01T12:30:00+0200", "expected `Z` or an offset of the form +HH:MM"},
        DateCase{"2024-05-01T12:30:00.Z", "expected digits after the decimal point"},
        DateCase{"24-05-01T12:30:00Z+00:00", "expected a date of the form YYYY-MM-DD"}),
    [](const auto& param_info) { return "Case" + std::to_string(param_info.index); });

} // namespace
