/*
 * Checks is_web_page on URLs that platform::url::parse accepts. It holds for http and https,
 * including an upper-case scheme and a port. It holds for no other scheme, whether file, about,
 * data, mailto, javascript, the app's own vantorine links, ftp or wss.
 */
#include "shell/external.h"

#include <gtest/gtest.h>

namespace vantorine::shell {
namespace {

struct WebPageCase {
  const char* name;
  const char* url;
  bool web_page;
};

class IsWebPage : public testing::TestWithParam<WebPageCase> {};

TEST_P(IsWebPage, IsTrueExactlyForHttpAndHttps) {
  const auto url = platform::url::parse(GetParam().url);
  // A URL that fails to parse stops the case with the parser's error before is_web_page is called.
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(is_web_page(*url), GetParam().web_page);
}

INSTANTIATE_TEST_SUITE_P(Urls, IsWebPage,
                         testing::Values(WebPageCase{"Https", "https://a.example/x", true},
                                         WebPageCase{"Http", "http://a.example:8080/", true},
                                         WebPageCase{"UpperCaseScheme", "HTTPS://A.EXAMPLE/", true},
                                         WebPageCase{"File", "file:///etc/hosts", false},
                                         WebPageCase{"About", "about:blank", false},
                                         WebPageCase{"Data", "data:text/html,hi", false},
                                         WebPageCase{"Mailto", "mailto:a@b.example", false},
                                         WebPageCase{"Javascript", "javascript:alert(1)", false},
                                         WebPageCase{"AppLink", "vantorine://open?path=/dashboard",
                                                     false},
                                         WebPageCase{"Ftp", "ftp://a.example/", false},
                                         WebPageCase{"WebSocket", "wss://a.example/", false}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace vantorine::shell
