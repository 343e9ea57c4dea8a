/*
 * Table tests for the UTF-8 helpers: trim_white_space strips Unicode white space from both ends
 * and stops at an ill-formed byte, is_utf8 accepts only well-formed text, to_utf8 replaces each
 * maximal ill-formed subpart with one U+FFFD, and shortened cuts text to a byte limit at a code
 * point boundary and then appends a mark. Each suite is parameterized, and a case's name becomes
 * its test's name.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

// The views point at string literals, which live for the whole program, so the cases may keep
// them.
struct TrimCase {
  const char* name;
  std::string_view text;
  std::string_view trimmed;
};

class TrimWhiteSpace : public testing::TestWithParam<TrimCase> {};

TEST_P(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(GetParam().text), GetParam().trimmed);
}

// In BrokenUtf8StopsTrimming the leading blank goes, but the ill-formed byte at the start and the
// lone continuation byte at the end each stop trimming, so the blanks between them stay.
INSTANTIATE_TEST_SUITE_P(
    Texts, TrimWhiteSpace,
    testing::Values(TrimCase{"Empty", "", ""}, TrimCase{"OnlyBlanks", " \t\r\n", ""},
                    TrimCase{"AsciiBlanks", "\t a b \r\n", "a b"},
                    TrimCase{"NoBreakSpaceAndIdeographicSpace", "\xC2\xA0x\xE3\x80\x80", "x"},
                    TrimCase{"NextLineAndLineSeparator", "\xC2\x85x\xE2\x80\xA8", "x"},
                    TrimCase{"InformationSeparatorIsNotWhiteSpace", "\x1Cx\x1F", "\x1Cx\x1F"},
                    TrimCase{"ZeroWidthSpaceIsNotWhiteSpace", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
                    TrimCase{"BrokenUtf8StopsTrimming", " \xFF x \x85", "\xFF x \x85"},
                    TrimCase{"NonAsciiLettersStay", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"}),
    [](const auto& test) { return std::string(test.param.name); });

struct Utf8Case {
  const char* name;
  std::string_view text;
  bool valid;
};

class IsUtf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(IsUtf8, AcceptsOnlyWellFormedText) {
  EXPECT_EQ(is_utf8(GetParam().text), GetParam().valid);
}

// The rejected cases break the well-formedness rules one at a time: an overlong form, a surrogate
// code point, a value past U+10FFFF, a lone continuation byte and a sequence cut off at the end.
INSTANTIATE_TEST_SUITE_P(Texts, IsUtf8,
                         testing::Values(Utf8Case{"Empty", "", true},
                                         Utf8Case{"Ascii", "abc", true},
                                         Utf8Case{"TwoBytes", "\xC3\xA9", true},
                                         Utf8Case{"FourBytes", "\xF0\x9F\x98\x80", true},
                                         Utf8Case{"LargestCodePoint", "\xF4\x8F\xBF\xBF", true},
                                         Utf8Case{"LoneContinuation", "\x80", false},
                                         Utf8Case{"Overlong", "\xC0\xAF", false},
                                         Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", false},
                                         Utf8Case{"Surrogate", "\xED\xA0\x80", false},
                                         Utf8Case{"BeyondUnicode", "\xF4\x90\x80\x80", false},
                                         Utf8Case{"Truncated", "a\xE2\x82", false}),
                         [](const auto& test) { return std::string(test.param.name); });

struct ReplaceCase {
  const char* name;
  std::string_view text;
  std::string_view replaced;
};

class ToUtf8 : public testing::TestWithParam<ReplaceCase> {};

TEST_P(ToUtf8, ReplacesEachMaximalIllFormedSubpartOnce) {
  EXPECT_EQ(to_utf8(GetParam().text), GetParam().replaced);
}

// Literals such as "a\xFF" "b" are split in two because a hex escape takes every hex digit after
// it, so "\xFFb" would be one escape. After 0xED a second byte must lie in 0x80 to 0x9F, so in
// Surrogate each of the three bytes is its own subpart.
INSTANTIATE_TEST_SUITE_P(Texts, ToUtf8,
                         testing::Values(ReplaceCase{"WellFormedStays", "a\xC3\xA9", "a\xC3\xA9"},
                                         ReplaceCase{"LoneByte",
                                                     "a\xFF"
                                                     "b",
                                                     "a\xEF\xBF\xBD"
                                                     "b"},
                                         ReplaceCase{"TruncatedSequenceIsOneReplacement",
                                                     "\xE2\x82z", "\xEF\xBF\xBDz"},
                                         ReplaceCase{"Surrogate", "\xED\xA0\x80",
                                                     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}),
                         [](const auto& test) { return std::string(test.param.name); });

struct ShortCase {
  const char* name;
  std::string_view text;
  std::size_t limit;
  std::string_view shortened;
};

class Shortened : public testing::TestWithParam<ShortCase> {};

TEST_P(Shortened, CutsAtACodePointWithAMark) {
  EXPECT_EQ(shortened(GetParam().text, GetParam().limit), GetParam().shortened);
}

// The limit counts bytes of kept text, not the mark: "abcdef" at 4 keeps "abcd" plus the mark. In
// NeverInsideASequence the third byte starts a two-byte sequence, so the cut falls back to "ab".
INSTANTIATE_TEST_SUITE_P(Texts, Shortened,
                         testing::Values(ShortCase{"Fits", "abcd", 4, "abcd"},
                                         ShortCase{"Cut", "abcdef", 4, "abcd\xE2\x80\xA6"},
                                         ShortCase{"NeverInsideASequence", "ab\xC3\xA9z", 3,
                                                   "ab\xE2\x80\xA6"}),
                         [](const auto& test) { return std::string(test.param.name); });

// Reuses ReplaceCase for a wider to_utf8 table; NulStays builds its views with length 3 to keep
// the NUL a plain literal would end at, and a lead byte that can never start a sequence, or a
// second byte outside its allowed range, makes each byte a subpart of its own.
class WithReplacementCharacters : public testing::TestWithParam<ReplaceCase> {};

TEST_P(WithReplacementCharacters, ReplacesEachMaximalIllFormedPart) {
  const std::string replaced = to_utf8(GetParam().text);
  EXPECT_EQ(replaced, GetParam().replaced);
  // Besides giving the exact bytes, the output must itself pass is_utf8.
  EXPECT_TRUE(is_utf8(replaced));
}

// U+FFFD is "\xEF\xBF\xBD"; the cases follow the Unicode Standard's examples of
// maximal subparts.
INSTANTIATE_TEST_SUITE_P(
    Texts, WithReplacementCharacters,
    testing::Values(
        ReplaceCase{"Empty", "", ""},
        ReplaceCase{"WellFormedStays", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
        ReplaceCase{"NulStays", std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
        ReplaceCase{"StrayByte",
                    "a\xFF"
                    "b",
                    "a\xEF\xBF\xBD"
                    "b"},
        ReplaceCase{"EachStrayContinuation", "\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        ReplaceCase{"TruncatedSequenceIsOnePart", "a\xE2\x82", "a\xEF\xBF\xBD"},
        ReplaceCase{"TruncatedFourBytesBeforeAscii",
                    "\xF0\x9F\x98"
                    "z",
                    "\xEF\xBF\xBD"
                    "z"},
        ReplaceCase{"OverlongLeadAlone", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        ReplaceCase{"SurrogateBytesApart", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        ReplaceCase{"BeyondUnicodeBytesApart", "\xF4\x90\x80\x80",
                    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        ReplaceCase{"Latin1Name", "/home/Ren\xE9", "/home/Ren\xEF\xBF\xBD"}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace platform::text
