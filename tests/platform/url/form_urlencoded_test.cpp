#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace {

namespace url = platform::url;

struct ParseCase {
  const char* name;
  const char* input;
  url::FormPairs pairs;
};

// Names the case in test listings.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class FormParse : public testing::TestWithParam<ParseCase> {};

TEST_P(FormParse, GivesNameValuePairs) {
  EXPECT_EQ(url::parse_form(GetParam().input), GetParam().pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Form, FormParse,
    testing::Values(
        ParseCase{"Pairs", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"PlusIsSpace", "a+b=c+d%2B", {{"a b", "c d+"}}},
        ParseCase{"PercentDecoded", "path=%2Fmachines%2F42", {{"path", "/machines/42"}}},
        ParseCase{"BadEscapeKept", "%41=%zz%4", {{"A", "%zz%4"}}},
        ParseCase{"NoEquals", "flag", {{"flag", ""}}}, ParseCase{"EmptyName", "=x", {{"", "x"}}},
        ParseCase{"FirstEqualsSplits", "a==b", {{"a", "=b"}}},
        ParseCase{"EmptySequencesSkipped", "&&a=1&", {{"a", "1"}}}, ParseCase{"Empty", "", {}},
        ParseCase{"Utf8", "e=%C3%A9", {{"e", "\xC3\xA9"}}},
        ParseCase{"InvalidUtf8Replaced", "x=%FF%C3", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        ParseCase{"Duplicates", "k=1&k=2", {{"k", "1"}, {"k", "2"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Form, FirstValueTakesTheFirstPair) {
  const url::FormPairs pairs = url::parse_form("path=%2Fsettings&path=%2Fdashboard&x");
  EXPECT_EQ(url::first_value(pairs, "path"), "/settings");
  EXPECT_EQ(url::first_value(pairs, "x"), "");
  EXPECT_EQ(url::first_value(pairs, "missing"), std::nullopt);
  EXPECT_EQ(url::first_value(pairs, "PATH"), std::nullopt);
}

TEST(Form, SerializesWithTheFormEncodeSet) {
  EXPECT_EQ(url::serialize_form({}), "");
  EXPECT_EQ(url::serialize_form({{"state", "abc"}, {"scheme", "vantorine"}}),
            "state=abc&scheme=vantorine");
  EXPECT_EQ(url::serialize_form({{"a b", "c&d=e+f"}}), "a+b=c%26d%3De%2Bf");
  EXPECT_EQ(url::serialize_form({{"*-._", "~!'()/\xC3\xA9"}}), "*-._=%7E%21%27%28%29%2F%C3%A9");
  EXPECT_EQ(url::serialize_form({{"", ""}, {"", ""}}), "=&=");
}

TEST(Form, SerializingThenParsingGivesThePairs) {
  const url::FormPairs pairs{{"a+b", "1 2"}, {"%", "&="}, {"\xE2\x80\xA0", ""}};
  EXPECT_EQ(url::parse_form(url::serialize_form(pairs)), pairs);
}

} // namespace
