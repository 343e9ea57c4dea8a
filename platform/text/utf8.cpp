#include "platform/text/utf8.h"

#include <cstdint>
#include <optional>

namespace platform::text {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// One step of the UTF-8 decoder of the WHATWG Encoding Standard: the length of the
// well-formed sequence at `input[i]`, or 0 with `consumed` set to the number
// of bytes that form the ill-formed subsequence to replace.
std::size_t sequence_length(std::string_view input, std::size_t i, std::size_t& consumed) {
  const auto byte = static_cast<unsigned char>(input[i]);
  if (byte < 0x80) {
    return 1;
  }
  std::size_t needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (byte >= 0xC2 && byte <= 0xDF) {
    needed = 1;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    needed = 2;
    lower = byte == 0xE0 ? 0xA0 : 0x80;
    upper = byte == 0xED ? 0x9F : 0xBF;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    needed = 3;
    lower = byte == 0xF0 ? 0x90 : 0x80;
    upper = byte == 0xF4 ? 0x8F : 0xBF;
  } else {
    consumed = 1;
    return 0;
  }
  for (std::size_t seen = 1; seen <= needed; ++seen) {
    if (i + seen >= input.size()) {
      consumed = seen;
      return 0;
    }
    const auto next = static_cast<unsigned char>(input[i + seen]);
    if (next < lower || next > upper) {
      consumed = seen; // the offending byte is read again as a new sequence
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return needed + 1;
}

// The code point of the well-formed sequence of `length` bytes at `text`.
char32_t code_point(std::string_view text, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  if (length == 1) {
    return byte(0);
  }
  char32_t value = byte(0) & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  return value;
}

// The White_Space property of the Unicode Character Database.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(char c) {
  return (static_cast<std::uint8_t>(c) & 0xC0u) == 0x80u;
}

} // namespace

std::optional<CodePoint> first_code_point(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::size_t consumed = 0;
  const std::size_t length = sequence_length(text, 0, consumed);
  if (length == 0) {
    return std::nullopt;
  }
  return CodePoint{code_point(text, length), length};
}

bool is_utf8(std::string_view text) {
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text, i, consumed);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string to_utf8(std::string_view text) {
  std::string output;
  output.reserve(text.size() + 8);
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text, i, consumed);
    if (length == 0) {
      output += replacement_character;
      i += consumed;
    } else {
      output.append(text.substr(i, length));
      i += length;
    }
  }
  return output;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = first_code_point(text);
    if (!decoded || !is_white_space(decoded->code_point)) {
      break;
    }
    text.remove_prefix(decoded->length);
  }
  while (!text.empty()) {
    // Step back to the lead byte of the last code point (at most four bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) {
      --start;
    }
    const auto decoded = first_code_point(text.substr(start));
    if (!decoded || decoded->length != text.size() - start ||
        !is_white_space(decoded->code_point)) {
      break;
    }
    text.remove_suffix(decoded->length);
  }
  return text;
}

std::string shortened(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  std::size_t end = limit;
  // Never cut inside a sequence: step back to the start of the one at `end`.
  while (end > 0 && is_continuation(text[end])) {
    --end;
  }
  std::string cut(text.substr(0, end));
  cut += "\xE2\x80\xA6";
  return cut;
}

} // namespace platform::text
