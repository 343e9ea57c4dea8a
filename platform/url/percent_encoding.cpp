// Percent-decoding.
// https://url.spec.whatwg.org/#percent-encoded-bytes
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

} // namespace platform::url
