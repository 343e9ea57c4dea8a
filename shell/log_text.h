// Texts from outside, put in the log's lines: no secrets, one line each, and
// a bounded length.
#pragma once

#include "platform/url/url.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorine::shell {

// A logged address or value longer than this many bytes (after escaping) is
// cut, and cut_mark follows it.
inline constexpr std::size_t max_logged_text = 2048;
inline constexpr std::string_view cut_mark = "…[cut]";

// `text` on one line: control characters (C0, DEL, C1), the line and
// paragraph separators U+2028 and U+2029, the marks that reorder text
// (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and bytes that are not
// UTF-8 are written as escapes ("\n", "\t", "\x1b", "\u2028"), and a
// backslash as "\\", so nothing from outside starts a line or reaches a
// terminal as an escape sequence. Cut at max_logged_text bytes.
[[nodiscard]] std::string log_value(std::string_view text);

// `url` for the log: without its user name, password, query and fragment,
// which may carry secrets; an address in the application's own scheme
// (`own_scheme`) keeps only its scheme and host, since its path and query
// carry codes and states. Escaped and cut as log_value.
[[nodiscard]] std::string log_address(const platform::url::Url& url, std::string_view own_scheme);

// The same for an address given as text; one that doesn't parse is not
// written at all.
[[nodiscard]] std::string log_address(std::string_view text, std::string_view own_scheme);

} // namespace vantorine::shell
