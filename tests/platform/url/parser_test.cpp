// What the web-platform-tests data leaves out: the failure descriptions,
// inputs that are not valid UTF-8, and serializing without the fragment.
#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace {

namespace url = platform::url;

struct FailureCase {
  const char* name;
  const char* input;
  const char* base;
  const char* error;
};

// Names the case in test listings.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(ParseFailure, DescribesWhatIsWrong) {
  const FailureCase& c = GetParam();
  std::expected<url::Url, std::string> base;
  if (c.base != nullptr) {
    base = url::parse(c.base);
    ASSERT_TRUE(base.has_value()) << base.error();
  }
  const auto parsed = url::parse(c.input, c.base != nullptr ? &*base : nullptr);
  ASSERT_FALSE(parsed.has_value()) << parsed->href();
  EXPECT_EQ(parsed.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, ParseFailure,
    testing::Values(
        FailureCase{"RelativeWithoutBase", "/dashboard", nullptr, "relative URL without a base"},
        FailureCase{"EmptyWithoutBase", "", nullptr, "relative URL without a base"},
        FailureCase{"SchemeOnlyLetters", "1http://a/", nullptr, "relative URL without a base"},
        FailureCase{"RelativeToOpaquePath", "x", "about:blank",
                    "relative URL with a base that has an opaque path"},
        FailureCase{"PortTooBig", "https://a.example:65536/", nullptr, "invalid port number"},
        FailureCase{"PortNotDigits", "https://a.example:8o/", nullptr, "invalid port number"},
        FailureCase{"Ipv4PartTooBig", "http://1.2.3.256/", nullptr, "invalid IPv4 address"},
        FailureCase{"Ipv4TooManyParts", "http://1.2.3.4.5/", nullptr, "invalid IPv4 address"},
        FailureCase{"Ipv6Unclosed", "http://[::1/", nullptr, "invalid IPv6 address"},
        FailureCase{"Ipv6TooFewPieces", "http://[1:2]/", nullptr, "invalid IPv6 address"},
        FailureCase{"NoHost", "https://", nullptr, "empty host"},
        FailureCase{"CredentialsWithoutHost", "https://user@/x", nullptr, "empty host"},
        FailureCase{"ForbiddenDomainCharacter", "https://a%3Cb/", nullptr,
                    "invalid domain character"},
        FailureCase{"BadPunycode", "https://xn--te\xC5\xA1la/", nullptr,
                    "invalid international domain name"},
        FailureCase{"ForbiddenOpaqueHostCharacter", "git://a^b/", nullptr,
                    "invalid host character"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Parse, GivesEveryComponent) {
  const auto parsed =
      url::parse(" \tHTTPS://us%65r:p@ss@Example.COM:8443/a/./b/../c?q=1 2#frag ment\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->href(), "https://us%65r:p%40ss@example.com:8443/a/c?q=1%202#frag%20ment");
  EXPECT_EQ(parsed->protocol(), "https:");
  EXPECT_EQ(parsed->username, "us%65r");
  EXPECT_EQ(parsed->password, "p%40ss");
  EXPECT_EQ(parsed->host_text(), "example.com:8443");
  EXPECT_EQ(parsed->hostname(), "example.com");
  EXPECT_EQ(parsed->port_text(), "8443");
  EXPECT_EQ(parsed->pathname(), "/a/c");
  EXPECT_EQ(parsed->search(), "?q=1%202");
  EXPECT_EQ(parsed->hash(), "#frag%20ment");
  EXPECT_EQ(parsed->serialize(url::Fragment::Exclude),
            "https://us%65r:p%40ss@example.com:8443/a/c?q=1%202");
}

TEST(Parse, ResolvesAgainstABase) {
  const auto base = url::parse("https://example.com/desktop/sign-in?x=1#y");
  ASSERT_TRUE(base.has_value());
  const auto resolved = url::parse("../dashboard?tab=2", &*base);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(resolved->href(), "https://example.com/dashboard?tab=2");
  const auto fragment_only = url::parse("#z", &*base);
  ASSERT_TRUE(fragment_only.has_value());
  EXPECT_EQ(fragment_only->href(), "https://example.com/desktop/sign-in?x=1#z");
}

TEST(Parse, ReplacesInvalidUtf8) {
  // A lone continuation byte and a truncated sequence each become U+FFFD.
  const auto parsed = url::parse("https://example.com/a\x80"
                                 "b\xE2\x82?\xFF#\xC3");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->href(), "https://example.com/a%EF%BF%BDb%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(url::parse("https://exa\xFFmple.com/").has_value());
}

TEST(Parse, EmptyAndEmptyButSpecialHosts) {
  const auto opaque = url::parse("foo://");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_TRUE(std::holds_alternative<url::EmptyHost>(*opaque->host));
  EXPECT_EQ(opaque->href(), "foo://");
  const auto file = url::parse("file://localhost/etc/hosts");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->href(), "file:///etc/hosts");
}

// Usual web addresses are taken in one pass up to their path; everything
// else goes through the full state machine. These are the shapes on either
// side of that line, and the URLs both must give.
struct HrefCase {
  const char* name;
  const char* input;
  const char* base;
  const char* href;
};

void PrintTo(const HrefCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseHref : public testing::TestWithParam<HrefCase> {};

TEST_P(ParseHref, GivesTheStandardUrl) {
  const HrefCase& c = GetParam();
  std::expected<url::Url, std::string> base;
  if (c.base != nullptr) {
    base = url::parse(c.base);
    ASSERT_TRUE(base.has_value()) << base.error();
  }
  const auto parsed = url::parse(c.input, c.base != nullptr ? &*base : nullptr);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->href(), c.href);
}

INSTANTIATE_TEST_SUITE_P(
    FastPathEdges, ParseHref,
    testing::Values(
        HrefCase{"UpperCaseSchemeAndHost", "HTTPS://App.Example.COM:443/x", nullptr,
                 "https://app.example.com/x"},
        HrefCase{"DefaultPortWithZeros", "http://example.com:0080/", nullptr,
                 "http://example.com/"},
        HrefCase{"EmptyPort", "http://example.com:/", nullptr, "http://example.com/"},
        HrefCase{"OtherPort", "wss://example.com:8443", nullptr, "wss://example.com:8443/"},
        HrefCase{"NoPath", "https://example.com", nullptr, "https://example.com/"},
        HrefCase{"QueryRightAfterHost", "https://example.com?q", nullptr, "https://example.com/?q"},
        HrefCase{"FragmentRightAfterHost", "https://example.com#f", nullptr,
                 "https://example.com/#f"},
        HrefCase{"Backslashes", "https://example.com\\a\\b", nullptr, "https://example.com/a/b"},
        HrefCase{"ThirdSlash", "https:///example.com/x", nullptr, "https://example.com/x"},
        HrefCase{"Credentials", "https://u:p@example.com/", nullptr, "https://u:p@example.com/"},
        HrefCase{"Ipv6WithPort", "http://[::1]:8080/", nullptr, "http://[::1]:8080/"},
        HrefCase{"PercentEncodedHost", "https://%65xample.com/", nullptr, "https://example.com/"},
        HrefCase{"InternationalHost",
                 "https://b\xC3\xBC"
                 "cher.example/",
                 nullptr, "https://xn--bcher-kva.example/"},
        HrefCase{"HexIpv4", "http://0x7F.1/", nullptr, "http://127.0.0.1/"},
        HrefCase{"Ipv4LastPartFillsTwoBytes", "http://192.168.257/", nullptr,
                 "http://192.168.1.1/"},
        HrefCase{"DotSegments", "ws://example.com/a/../b/./c/%2e%2E/d", nullptr,
                 "ws://example.com/b/d"},
        HrefCase{"EncodedPathQueryAndFragment", "https://example.com/a b?c d#e f", nullptr,
                 "https://example.com/a%20b?c%20d#e%20f"},
        HrefCase{"AbsoluteWithSameSchemeBase", "https://other.example/x", "https://example.com/a",
                 "https://other.example/x"},
        HrefCase{"RelativePathReplacesLastSegment", "c/d", "https://example.com/a/b",
                 "https://example.com/a/c/d"},
        HrefCase{"FileDriveLetter", "file:///c|/x/../../y", nullptr, "file:///c:/y"},
        HrefCase{"FileHost", "file://Server/share", nullptr, "file://server/share"},
        HrefCase{"NotSpecial", "foo://Example.com/a/../b", nullptr, "foo://Example.com/b"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
