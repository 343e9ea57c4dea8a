#include "shell/text.h"

#include <cstdint>
#include <optional>

namespace vantorine::shell {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the code point at the start of `text`, or nothing when the bytes
// there are not well-formed UTF-8.
std::optional<Decoded> decode(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    return Decoded{lead, 1};
  }
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1Fu;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0Fu;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) {
      return std::nullopt;
    }
    code_point = (code_point << 6) | (byte(i) & 0x3Fu);
  }
  if (code_point < minimum || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{code_point, length};
}

// How many bytes at the start of `text`, which does not begin with a
// well-formed sequence, make up one maximal ill-formed part: the lead byte
// and each following byte that could still continue it.
std::size_t ill_formed_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    second_low = lead == 0xE0 ? 0xA0 : 0x80;
    second_high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    second_low = lead == 0xF0 ? 0x90 : 0x80;
    second_high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 1;
  }
  std::size_t taken = 1;
  while (taken < length && taken < text.size()) {
    const std::uint8_t low = taken == 1 ? second_low : std::uint8_t{0x80};
    const std::uint8_t high = taken == 1 ? second_high : std::uint8_t{0xBF};
    if (byte(taken) < low || byte(taken) > high) {
      break;
    }
    ++taken;
  }
  return taken;
}

// The White_Space property of the Unicode Character Database.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

} // namespace

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode(text);
    if (!decoded) {
      return false;
    }
    text.remove_prefix(decoded->length);
  }
  return true;
}

std::string with_replacement_characters(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    if (const auto decoded = decode(text)) {
      result.append(text.substr(0, decoded->length));
      text.remove_prefix(decoded->length);
    } else {
      result.append("\xEF\xBF\xBD");
      text.remove_prefix(ill_formed_length(text));
    }
  }
  return result;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode(text);
    if (!decoded || !is_white_space(decoded->code_point)) {
      break;
    }
    text.remove_prefix(decoded->length);
  }
  while (!text.empty()) {
    // Step back to the lead byte of the last code point (at most four bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0u) == 0x80u) {
      --start;
    }
    const auto decoded = decode(text.substr(start));
    if (!decoded || decoded->length != text.size() - start ||
        !is_white_space(decoded->code_point)) {
      break;
    }
    text.remove_suffix(decoded->length);
  }
  return text;
}

} // namespace vantorine::shell
