#include "platform/webview/detail/top_frame_rules.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <vector>

namespace platform::webview {
namespace {

struct RulesCase {
  const char* name;
  std::string address;
  std::string url;
  bool let_through;
};

// gtest calls this hook to print a case, so parameter output shows the case name rather than raw
// struct bytes.
void PrintTo(const RulesCase& c, std::ostream* out) {
  *out << c.name;
}

// Whether the rule list lets `url` load in the top frame, read the way the
// engine reads it: the first rule blocks, a later matching one lifts it.
bool lets_through(const nlohmann::json& rules, const std::string& url) {
  bool blocked = false;
  for (const auto& rule : rules) {
    // Filters compile as case-insensitive ECMAScript regexes and match with regex_search, so an
    // unanchored filter matches anywhere in the URL.
    const std::regex filter(rule["trigger"]["url-filter"].get<std::string>(),
                            std::regex::ECMAScript | std::regex::icase);
    if (!std::regex_search(url, filter)) {
      continue;
    }
    // Only matching rules touch the flag, and each one overwrites it, so the last match decides; a
    // URL that matches no rule passes.
    blocked = rule["action"]["type"] == "block";
  }
  return !blocked;
}

class TopFrameRules : public testing::TestWithParam<RulesCase> {};

TEST_P(TopFrameRules, LetThroughOnlyTheAddressesGiven) {
  const std::vector<std::string> addresses{GetParam().address, "about:blank"};
  const auto rules = nlohmann::json::parse(detail::top_frame_rules(addresses));
  ASSERT_EQ(rules.size(), 6U);
  // Only the first rule's trigger is checked directly; the other five are judged through
  // lets_through.
  EXPECT_EQ(rules[0]["trigger"]["load-context"], nlohmann::json::array({"top-frame"}));
  EXPECT_EQ(rules[0]["trigger"]["resource-type"], nlohmann::json::array({"document"}));
  EXPECT_EQ(lets_through(rules, GetParam().url), GetParam().let_through);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, TopFrameRules,
    testing::Values(
        RulesCase{"SitePage", "http://127.0.0.1:8765", "http://127.0.0.1:8765/dashboard", true},
        RulesCase{"SiteRoot", "http://127.0.0.1:8765", "http://127.0.0.1:8765", true},
        RulesCase{"SiteQuery", "http://127.0.0.1:8765", "http://127.0.0.1:8765?a=1", true},
        RulesCase{"OtherPort", "http://127.0.0.1:8765", "http://127.0.0.1:87650/", false},
        RulesCase{"DotIsNoWildcard", "http://127.0.0.1:8765", "http://127x0.0.1:8765/", false},
        RulesCase{"SiteAsUserName", "https://site.example", "https://site.example@evil.example/",
                  false},
        RulesCase{"SiteAsSubdomain", "https://site.example", "https://site.example.evil.example/",
                  false},
        RulesCase{"OtherSite", "https://site.example", "https://example.org/", false},
        RulesCase{"BuiltinPage", "https://site.example", "app://localhost/index.html", true},
        RulesCase{"BlankPage", "https://site.example", "about:blank", true},
        RulesCase{"BlankPageWithMore", "https://site.example", "about:blankx", false},
        RulesCase{"MailAddress", "https://site.example", "mailto:desk@example.org", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace platform::webview
