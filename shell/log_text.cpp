/*
 * Makes outside text fit on one log line. escape_first decodes one code point and chooses its
 * escaped or literal form. log_value repeats this and stops with cut_mark once the next piece
 * would go past max_logged_text. log_address strips URL parts that may hold secrets, then passes
 * the result through log_value.
 */
#include "shell/log_text.h"

#include "platform/text/utf8.h"

#include <array>
#include <cstdint>

namespace vantorine::shell {
namespace {

// Code points that end a line, or reorder what a reader sees, beyond the
// control characters.
bool is_hidden_break_or_mark(char32_t c) {
  return c == 0x2028 || c == 0x2029 || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// For example, 0x1B gives "\x1b".
std::string hex_byte(std::uint8_t byte) {
  constexpr std::string_view digits = "0123456789abcdef";
  return std::string("\\x") + digits[byte >> 4] + digits[byte & 0x0F];
}

std::string code_point_escape(char32_t c) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string out = "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += digits[(c >> shift) & 0x0F];
  }
  return out;
}

// The escaped form of the code point (or stray byte) at the start of `text`,
// and how many bytes of `text` it stands for.
std::pair<std::string, std::size_t> escape_first(std::string_view text) {
  const auto decoded = platform::text::first_code_point(text);
  if (!decoded) {
    // An undecodable byte is escaped alone, and decoding starts again at the next byte.
    return {hex_byte(static_cast<std::uint8_t>(text.front())), 1};
  }
  const char32_t c = decoded->code_point;
  switch (c) {
  case '\n':
    return {"\\n", 1};
  case '\r':
    return {"\\r", 1};
  case '\t':
    return {"\\t", 1};
  case '\\':
    return {"\\\\", 1};
  default:
    break;
  }
  // Other C0 controls and DEL are single bytes, so the byte escape fits them.
  if (c < 0x20 || c == 0x7F) {
    return {hex_byte(static_cast<std::uint8_t>(c)), 1};
  }
  if ((c >= 0x80 && c <= 0x9F) || is_hidden_break_or_mark(c)) {
    return {code_point_escape(c), decoded->length};
  }
  return {std::string(text.substr(0, decoded->length)), decoded->length};
}

} // namespace

std::string log_value(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto [piece, used] = escape_first(text);
    if (out.size() + piece.size() > max_logged_text) {
      out += cut_mark;
      break;
    }
    out += piece;
    text.remove_prefix(used);
  }
  return out;
}

std::string log_address(const platform::url::Url& url, std::string_view own_scheme) {
  // In the application's own scheme, only the scheme and host are kept.
  if (url.scheme == own_scheme) {
    std::string out = url.scheme + ':';
    if (url.host) {
      out += "//" + platform::url::serialize_host(*url.host);
    }
    return log_value(out);
  }
  // Works on a copy, so the caller's URL is unchanged.
  platform::url::Url shown = url;
  shown.username.clear();
  shown.password.clear();
  shown.query.reset();
  shown.fragment.reset();
  return log_value(shown.href());
}

std::string log_address(std::string_view text, std::string_view own_scheme) {
  const auto url = platform::url::parse(text);
  if (!url) {
    // Fixed text, so nothing from an unparsable input reaches the log.
    return "(an address that doesn't parse)";
  }
  return log_address(*url, own_scheme);
}

} // namespace vantorine::shell
