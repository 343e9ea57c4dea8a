#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace {

namespace url = platform::url;

url::Origin origin_of(const char* text) {
  const auto parsed = url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  return parsed ? parsed->origin() : url::Origin();
}

struct SerializeCase {
  const char* name;
  const char* url;
  const char* origin;
};

// Names the case in test listings.
void PrintTo(const SerializeCase& c, std::ostream* os) {
  *os << c.name;
}

class OriginSerialization : public testing::TestWithParam<SerializeCase> {};

TEST_P(OriginSerialization, IsAsciiSerialization) {
  EXPECT_EQ(origin_of(GetParam().url).serialize(), GetParam().origin);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, OriginSerialization,
    testing::Values(
        SerializeCase{"DefaultPortDropped", "https://Example.COM:443/a?b#c", "https://example.com"},
        SerializeCase{"OtherPortKept", "http://example.com:8080/", "http://example.com:8080"},
        SerializeCase{"Ipv4InHex", "http://0x7f.1/", "http://127.0.0.1"},
        SerializeCase{"Ipv6", "http://[0:0::1]:81/", "http://[::1]:81"},
        SerializeCase{"CredentialsDropped", "https://u:p@example.com/", "https://example.com"},
        SerializeCase{"AboutBlank", "about:blank", "null"},
        SerializeCase{"Data", "data:text/plain,hi", "null"},
        SerializeCase{"OwnScheme", "vantorine://open?path=/dashboard", "null"},
        SerializeCase{"File", "file:///etc/hosts", "null"},
        SerializeCase{"BlobOfWebUrl", "blob:https://example.com:443/uuid", "https://example.com"},
        SerializeCase{"BlobOfOther", "blob:about:blank", "null"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct SameOriginCase {
  const char* name;
  const char* a;
  const char* b;
  bool same;
};

// Names the case in test listings.
void PrintTo(const SameOriginCase& c, std::ostream* os) {
  *os << c.name;
}

class SameOrigin : public testing::TestWithParam<SameOriginCase> {};

TEST_P(SameOrigin, ComparesSchemeHostAndPort) {
  const SameOriginCase& c = GetParam();
  EXPECT_EQ(origin_of(c.a).same_origin(origin_of(c.b)), c.same);
  EXPECT_EQ(origin_of(c.b).same_origin(origin_of(c.a)), c.same);
}

INSTANTIATE_TEST_SUITE_P(
    Origins, SameOrigin,
    testing::Values(
        SameOriginCase{"PathQueryFragment", "https://example.com/", "https://example.com/a?b#c",
                       true},
        SameOriginCase{"DefaultPortWritten", "https://example.com/", "https://example.com:443/",
                       true},
        SameOriginCase{"CaseOfHost", "https://example.com/", "HTTPS://EXAMPLE.com/", true},
        SameOriginCase{"Ipv4Forms", "http://127.0.0.1/", "http://2130706433/", true},
        SameOriginCase{"Ipv4Octal", "http://127.0.0.1/", "http://0177.0.0.1/", true},
        SameOriginCase{"Ipv6Forms", "http://[::1]/", "http://[0:0:0:0:0:0:0:1]:80/", true},
        SameOriginCase{"OtherScheme", "https://example.com/", "http://example.com/", false},
        SameOriginCase{"OtherPort", "https://example.com/", "https://example.com:8443/", false},
        SameOriginCase{"SubDomain", "https://example.com/", "https://app.example.com/", false},
        SameOriginCase{"DomainAndAddress", "http://localhost/", "http://127.0.0.1/", false},
        SameOriginCase{"AboutBlank", "about:blank", "about:blank", false},
        SameOriginCase{"DataUrls", "data:,a", "data:,a", false},
        SameOriginCase{"OwnScheme", "vantorine://open", "vantorine://open", false},
        SameOriginCase{"OwnSchemeAndWeb", "vantorine://example.com/", "https://example.com/",
                       false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Origin, MissingPortEqualsDefaultPort) {
  const url::Origin implicit(url::TupleOrigin{"https", url::Domain{"example.com"}, std::nullopt});
  const url::Origin explicit_port(url::TupleOrigin{"https", url::Domain{"example.com"}, 443});
  EXPECT_TRUE(implicit.same_origin(explicit_port));
  EXPECT_EQ(explicit_port.serialize(), "https://example.com");
}

} // namespace
