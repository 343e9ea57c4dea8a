// Small UTF-8 helpers for texts that come from outside: the environment and
// build settings.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace vantorine::shell {

struct CodePoint {
  char32_t code_point;
  std::size_t length; // in bytes
};

// The code point at the start of `text`, or nothing when the bytes there are
// not well-formed UTF-8.
[[nodiscard]] std::optional<CodePoint> first_code_point(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view text);

// `text` without the Unicode White_Space characters at either end. Bytes that
// are not well-formed UTF-8 are never white space, so trimming stops there.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

} // namespace vantorine::shell
