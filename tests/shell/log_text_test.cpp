#include "shell/detail/log_line.h"
#include "shell/log_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vantorine::shell {
namespace {

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// The line that "not opening {url}" becomes at the epoch.
std::string refused_line(std::string_view address) {
  return detail::log_line(std::chrono::system_clock::time_point{}, "app",
                          "not opening " + log_address(address, "vantorine"));
}

struct AddressCase {
  const char* name;
  std::string address;
  std::string line;
};

class LoggedAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(LoggedAddress, KeepsNoSecretAndStaysOnOneLine) {
  EXPECT_EQ(refused_line(GetParam().address), GetParam().line);
}

const std::string long_mail = "mailto:" + repeat("a", 10 * 1024) + "@example.org";

INSTANTIATE_TEST_SUITE_P(
    Addresses, LoggedAddress,
    testing::Values(
        AddressCase{"PlainPage", "https://example.org/help",
                    "0 [app] not opening https://example.org/help\n"},
        AddressCase{"TokenInTheQuery", "https://example.org/reset?token=RESETTOKEN&code=OAUTHCODE",
                    "0 [app] not opening https://example.org/reset\n"},
        AddressCase{"TokenInTheFragment", "https://example.org/cb#access_token=FRAGTOKEN",
                    "0 [app] not opening https://example.org/cb\n"},
        AddressCase{"UserAndPassword", "https://user:PASSWORD@example.org/",
                    "0 [app] not opening https://example.org/\n"},
        AddressCase{"UserAlone", "ftp://USERNAME@example.org:2121/file",
                    "0 [app] not opening ftp://example.org:2121/file\n"},
        AddressCase{"OwnSchemeKeepsSchemeAndHost", "vantorine://USER:PASS@auth/PATH?code=C&state=S",
                    "0 [app] not opening vantorine://auth\n"},
        AddressCase{"OwnSchemeOpenLink", "vantorine://open?path=%2Fp%2Fsecret",
                    "0 [app] not opening vantorine://open\n"},
        AddressCase{"OwnSchemeWithoutHost", "vantorine:opaque-SECRET",
                    "0 [app] not opening vantorine:\n"},
        AddressCase{"MailKeepsItsAddress", "mailto:desk@example.org?subject=KEY",
                    "0 [app] not opening mailto:desk@example.org\n"},
        AddressCase{"EncodedLineBreakStaysEncoded", "https://example.org/a%0Ab",
                    "0 [app] not opening https://example.org/a%0Ab\n"},
        AddressCase{"RawLineBreakIsDroppedByTheParser", "https://example.org/a\nb",
                    "0 [app] not opening https://example.org/ab\n"},
        AddressCase{"NoAddress", "no address\n1 [app] FORGED",
                    "0 [app] not opening (an address that doesn't parse)\n"},
        AddressCase{"LongAddressIsCut", long_mail,
                    "0 [app] not opening " + long_mail.substr(0, max_logged_text) +
                        std::string(cut_mark) + "\n"}),
    [](const auto& test) { return std::string(test.param.name); });

struct ValueCase {
  const char* name;
  std::string value;
  std::string line;
};

class LoggedValue : public testing::TestWithParam<ValueCase> {};

TEST_P(LoggedValue, StartsNoLineAndSendsNoEscape) {
  EXPECT_EQ(detail::log_line(std::chrono::system_clock::time_point{}, "app",
                             "app updates: " + log_value(GetParam().value)),
            GetParam().line);
}

const std::string ten_kib = repeat("v", 10 * 1024);

INSTANTIATE_TEST_SUITE_P(
    Values, LoggedValue,
    testing::Values(
        ValueCase{"Plain", "1.2.3", "0 [app] app updates: 1.2.3\n"},
        ValueCase{"LineBreakForgesNoLine",
                  "1.2.3\n1765000000 [app] FORGED: update installed from evil.example",
                  "0 [app] app updates: 1.2.3\\n1765000000 [app] FORGED: update installed from "
                  "evil.example\n"},
        ValueCase{"CarriageReturnAndTab", "a\rb\tc", "0 [app] app updates: a\\rb\\tc\n"},
        ValueCase{"TerminalEscape", "\x1b[2J\x1b]0;title\x07",
                  "0 [app] app updates: \\x1b[2J\\x1b]0;title\\x07\n"},
        ValueCase{"Nul", std::string("a\0b", 3), "0 [app] app updates: a\\x00b\n"},
        ValueCase{"Delete", "a\x7f", "0 [app] app updates: a\\x7f\n"},
        ValueCase{"C1Control",
                  "a\xc2\x9b"
                  "31m",
                  "0 [app] app updates: a\\u009b31m\n"},
        ValueCase{"LineSeparator",
                  "a\xe2\x80\xa8"
                  "b",
                  "0 [app] app updates: a\\u2028b\n"},
        ValueCase{"ParagraphSeparator",
                  "a\xe2\x80\xa9"
                  "b",
                  "0 [app] app updates: a\\u2029b\n"},
        ValueCase{"RightToLeftOverride",
                  "gpj.\xe2\x80\xae"
                  "exe",
                  "0 [app] app updates: gpj.\\u202eexe\n"},
        ValueCase{"BackslashIsDoubled", "a\\nb", "0 [app] app updates: a\\\\nb\n"},
        ValueCase{"BrokenUtf8", "a\xff\xc3", "0 [app] app updates: a\\xff\\xc3\n"},
        ValueCase{"OtherScriptsStay", "versión 2 — 版本",
                  "0 [app] app updates: versión 2 — 版本\n"},
        ValueCase{"TenKibIsCut", ten_kib,
                  "0 [app] app updates: " + ten_kib.substr(0, max_logged_text) +
                      std::string(cut_mark) + "\n"},
        ValueCase{"CutNeverSplitsAnEscape", repeat("a", max_logged_text - 1) + "\n",
                  "0 [app] app updates: " + repeat("a", max_logged_text - 1) +
                      std::string(cut_mark) + "\n"},
        ValueCase{"ExactlyTheLimitIsKept", repeat("b", max_logged_text),
                  "0 [app] app updates: " + repeat("b", max_logged_text) + "\n"}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace vantorine::shell
