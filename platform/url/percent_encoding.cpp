// Percent-decoding and the UTF-8 decoding that goes with it.
// https://url.spec.whatwg.org/#percent-encoded-bytes
// https://encoding.spec.whatwg.org/#utf-8-decoder
#include "platform/url/detail/code_points.h"
#include "platform/url/url.h"

namespace platform::url {

using detail::hex_value;
using detail::is_ascii_hex_digit;

// https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char byte = input[i];
    // 1. A byte that is not "%", or a "%" not followed by two hex digits,
    //    is kept as it is.
    if (byte != '%' || i + 2 >= input.size() || !is_ascii_hex_digit(input[i + 1]) ||
        !is_ascii_hex_digit(input[i + 2])) {
      output += byte;
      continue;
    }
    // 2. Otherwise the two digits are the byte's value.
    output += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
    i += 2;
  }
  return output;
}

namespace detail {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// One step of the Encoding Standard's UTF-8 decoder: the length of the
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

} // namespace

bool is_valid_utf8(std::string_view input) {
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t length = sequence_length(input, i, consumed);
    if (length == 0) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view input) {
  std::string output;
  output.reserve(input.size() + 8);
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < input.size();) {
    const std::size_t length = sequence_length(input, i, consumed);
    if (length == 0) {
      output += replacement_character;
      i += consumed;
    } else {
      output.append(input.substr(i, length));
      i += length;
    }
  }
  return output;
}

} // namespace detail

} // namespace platform::url
