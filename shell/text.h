// Small UTF-8 helpers for texts that come from outside: the environment,
// build settings and other processes.
#pragma once

#include <string>
#include <string_view>

namespace vantorine::shell {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view text);

// `text` as well-formed UTF-8: each maximal ill-formed part (a lead byte and
// the continuation bytes that still fit it, or one stray byte) becomes
// U+FFFD, as the Unicode Standard recommends for conversion.
[[nodiscard]] std::string with_replacement_characters(std::string_view text);

// `text` without the Unicode White_Space characters at either end. Bytes that
// are not well-formed UTF-8 are never white space, so trimming stops there.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

} // namespace vantorine::shell
