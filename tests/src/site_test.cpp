#include "src/config.h"
#include "src/site.h"

#include <gtest/gtest.h>

namespace vantorine {
namespace {

struct GoodCase {
  const char* name;
  std::string_view address;
  std::string_view url;
  std::string_view origin;
};

class SiteGood : public testing::TestWithParam<GoodCase> {};

TEST_P(SiteGood, KeepsTheOriginAlone) {
  const auto site = Site::create(GetParam().address);
  ASSERT_TRUE(site.has_value()) << site.error();
  EXPECT_EQ(site->url().href(), GetParam().url);
  EXPECT_EQ(site->origin_text(), GetParam().origin);
  EXPECT_EQ(site->scheme(), "vantorine");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SiteGood,
    testing::Values(
        GoodCase{"Bare", "https://app.example", "https://app.example/", "https://app.example"},
        GoodCase{"SurroundingBlanks", "  https://app.example/\n", "https://app.example/",
                 "https://app.example"},
        GoodCase{"UnicodeWhiteSpace", "\xC2\xA0https://app.example\xE3\x80\x80",
                 "https://app.example/", "https://app.example"},
        GoodCase{"PathQueryFragment", "https://app.example/some/path?q=1#top",
                 "https://app.example/", "https://app.example"},
        GoodCase{"Credentials", "https://ann:secret@app.example/", "https://app.example/",
                 "https://app.example"},
        GoodCase{"DefaultPort", "https://app.example:443", "https://app.example/",
                 "https://app.example"},
        GoodCase{"OtherPort", "https://app.example:8443/x", "https://app.example:8443/",
                 "https://app.example:8443"},
        GoodCase{"UpperCase", "HTTPS://APP.EXAMPLE", "https://app.example/", "https://app.example"},
        GoodCase{"Http", "http://localhost:8080", "http://localhost:8080/",
                 "http://localhost:8080"},
        GoodCase{"Ipv6", "https://[::1]:8443/", "https://[::1]:8443/", "https://[::1]:8443"}),
    [](const auto& test) { return std::string(test.param.name); });

struct BadCase {
  const char* name;
  std::string_view address;
  std::string_view error; // empty: "isn't one", with the parser's own description
};

class SiteBad : public testing::TestWithParam<BadCase> {};

TEST_P(SiteBad, FailsQuotingTheAddressAsStored) {
  const auto& c = GetParam();
  const auto site = Site::create(c.address);
  ASSERT_FALSE(site.has_value()) << site->url().href();
  if (!c.error.empty()) {
    EXPECT_EQ(site.error(), c.error);
    return;
  }
  const std::string prefix = "the site's URL (" + std::string(c.address) + ") isn't one: ";
  ASSERT_TRUE(site.error().starts_with(prefix)) << site.error();
  EXPECT_FALSE(site.error().substr(prefix.size()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SiteBad,
    testing::Values(
        BadCase{"File", "file:///etc/hosts", "the site's URL (file:///etc/hosts) isn't a web page"},
        BadCase{"Mailto", "mailto:ann@app.example",
                "the site's URL (mailto:ann@app.example) isn't a web page"},
        BadCase{"Data", "data:text/html,hi", "the site's URL (data:text/html,hi) isn't a web page"},
        BadCase{"AppLink", " vantorine://open\n",
                "the site's URL ( vantorine://open\n) isn't a web page"},
        BadCase{"NotAUrl", " not a url\n", ""}, BadCase{"Empty", "", ""},
        BadCase{"EmptyHost", "https://", ""}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(SiteBad, NamesTheParsersReason) {
  const auto site = Site::create("app.example");
  ASSERT_FALSE(site.has_value());
  EXPECT_EQ(site.error(), "the site's URL (app.example) isn't one: relative URL without a base");
}

TEST(Site, BuiltInAddressIsUsable) {
  const auto site = Site::create(BuildSettings::configured().site_url);
  ASSERT_TRUE(site.has_value()) << site.error();
  EXPECT_EQ(site->url().pathname(), "/");
}

struct OwnsCase {
  const char* name;
  const char* url;
  bool owned;
};

class SiteOwns : public testing::TestWithParam<OwnsCase> {};

TEST_P(SiteOwns, IsTheSameOriginTest) {
  const auto site = Site::create("https://app.example/ignored/path");
  ASSERT_TRUE(site.has_value()) << site.error();
  const auto url = platform::url::parse(GetParam().url);
  ASSERT_TRUE(url.has_value()) << url.error();
  EXPECT_EQ(site->owns(*url), GetParam().owned);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SiteOwns,
    testing::Values(OwnsCase{"Root", "https://app.example/", true},
                    OwnsCase{"PathQueryFragment", "https://app.example/dashboard?x=1#y", true},
                    OwnsCase{"DefaultPortWritten", "https://app.example:443/x", true},
                    OwnsCase{"UpperCase", "HTTPS://APP.EXAMPLE/x", true},
                    OwnsCase{"Credentials", "https://ann@app.example/", true},
                    OwnsCase{"Http", "http://app.example/", false},
                    OwnsCase{"SubDomain", "https://sub.app.example/", false},
                    OwnsCase{"OtherPort", "https://app.example:8443/", false},
                    OwnsCase{"LongerHost", "https://app.example.evil.example/", false},
                    OwnsCase{"OtherHost", "https://other.example/", false},
                    OwnsCase{"AboutBlank", "about:blank", false},
                    OwnsCase{"Data", "data:text/html,hi", false},
                    OwnsCase{"AppLink", "vantorine://open?path=/dashboard", false},
                    OwnsCase{"BuiltInPage", "vantorine-internal://localhost/index.html", false}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace vantorine
