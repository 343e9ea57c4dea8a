// UTF-8 for texts that come from outside: the environment, the command line,
// pages, feeds and other processes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

struct CodePoint {
  char32_t code_point;
  std::size_t length; // in bytes
};

// The code point at the start of `text`, or nothing when the bytes there are
// not well-formed UTF-8.
[[nodiscard]] std::optional<CodePoint> first_code_point(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view text);

// `text` with every ill-formed subsequence replaced by U+FFFD, as the Encoding
// Standard's UTF-8 decoder does (maximal subparts).
[[nodiscard]] std::string to_utf8(std::string_view text);

// `text` without the Unicode White_Space characters at either end. Bytes that
// are not well-formed UTF-8 are never white space, so trimming stops there.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// `text` when it fits in `limit` bytes; otherwise as much of it as fits, cut at
// a code point, followed by "…". For error texts that quote what they refuse.
[[nodiscard]] std::string shortened(std::string_view text, std::size_t limit = 64);

} // namespace platform::text
