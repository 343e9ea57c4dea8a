/*
 * Checks the launch message format: encode writes the working directory, two NULs, then the
 * arguments joined by single NULs, putting U+FFFD for ill-formed UTF-8, while decode splits at the
 * first double NUL and then at each NUL, and refuses ill-formed UTF-8. A round trip and
 * this_launch's size cap are checked as well.
 */
#include "platform/single_instance/single_instance.h"

#include <gtest/gtest.h>

namespace platform::single_instance {
namespace {

using namespace std::string_literals;

// U+FFFD as UTF-8.
const std::string replacement = "\xEF\xBF\xBD";

// The name becomes the test's suffix; message holds the exact expected bytes, built with the s
// suffix so embedded NULs are kept.
struct EncodeCase {
  const char* name;
  std::string working_directory;
  std::vector<std::string> arguments;
  std::string message;
};

class Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, JoinsTheDirectoryAndTheArgumentsWithNuls) {
  const auto& param = GetParam();
  EXPECT_EQ(encode(param.working_directory, param.arguments), param.message);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, Encode,
    testing::Values(
        EncodeCase{"DirectoryThenArguments",
                   "/home/ann",
                   {"/opt/v/app", "v://open?path=/p"},
                   "/home/ann\0\0/opt/v/app\0v://open?path=/p"s},
        EncodeCase{"EmptyWorkingDirectory", "", {"/opt/v/app"}, "\0\0/opt/v/app"s},
        EncodeCase{"EmptyArgumentsKeepTheirPlace", "/", {"app", "", ""}, "/\0\0app\0\0"s},
        EncodeCase{"NoArguments", "/", {}, "/\0\0"s},
        EncodeCase{"NotUtf8IsReplaced",
                   "/home/Ren\xE9",
                   {"app", "a\xFF\xFE"},
                   "/home/Ren" + replacement + "\0\0app\0a"s + replacement + replacement},
        EncodeCase{"Utf8Stays",
                   "/home/\xC3\xA9",
                   {"\xF0\x9F\x98\x80"},
                   "/home/\xC3\xA9\0\0\xF0\x9F\x98\x80"s}),
    [](const auto& test) { return std::string(test.param.name); });

struct DecodeCase {
  const char* name;
  std::string message;
  std::optional<Launch> launch; // nothing: refused
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, SplitsAtTheFirstDoubleNulThenAtEachNul) {
  const auto& param = GetParam();
  const auto decoded = decode(param.message);
  if (param.launch) {
    // decoded.error() is streamed only when the assertion fails, that is, only when there is an
    // error to read.
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, *param.launch);
  } else {
    EXPECT_FALSE(decoded.has_value());
  }
}

// Worked splits: "/\0\0\0app" has its first double NUL right after "/", leaving "\0app", which
// splits into "" and "app"; "/\0\0" leaves nothing, giving one empty argument; no double NUL at
// all, or an empty message, gives an empty directory and one empty argument.
INSTANTIATE_TEST_SUITE_P(
    Messages, Decode,
    testing::Values(DecodeCase{"DirectoryAndArguments", "/home/ann\0\0app\0link"s,
                               Launch{"/home/ann", {"app", "link"}}},
                    DecodeCase{"EmptyWorkingDirectory", "\0\0app"s, Launch{"", {"app"}}},
                    DecodeCase{"NothingAfterTheSeparator", "/\0\0"s, Launch{"/", {""}}},
                    DecodeCase{"EmptyArgumentsKept", "/\0\0app\0\0"s, Launch{"/", {"app", "", ""}}},
                    DecodeCase{"ThirdNulStartsTheArguments", "/\0\0\0app"s,
                               Launch{"/", {"", "app"}}},
                    DecodeCase{"NoDoubleNul", "/home/ann\0app\0link"s, Launch{"", {""}}},
                    DecodeCase{"EmptyMessage", "", Launch{"", {""}}},
                    DecodeCase{"NotUtf8", "/\0\0app\0\xFF"s, std::nullopt},
                    DecodeCase{"Surrogate", "/\0\0\xED\xA0\x80"s, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Message, RoundTripsWhatEncodeMakes) {
  const std::vector<std::string> arguments = {"/usr/bin/app", "", "vantorine://auth?code=c&state=s",
                                              "\xC3\xA9"};
  const auto decoded = decode(encode("/tmp/x y", arguments));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (Launch{"/tmp/x y", arguments}));
}

TEST(Message, OfALaunchOverTheCapKeepsOnlyTheProgramPath) {
  // One argument alone is max_message_bytes long, so the whole launch exceeds the cap; this_launch
  // then keeps only the program path and still fills in the working directory.
  const std::vector<std::string> arguments = {"/usr/bin/app", std::string(max_message_bytes, 'a')};
  const auto decoded = decode(this_launch(arguments));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->arguments, std::vector<std::string>{"/usr/bin/app"});
  EXPECT_FALSE(decoded->working_directory.empty());
}

} // namespace
} // namespace platform::single_instance
