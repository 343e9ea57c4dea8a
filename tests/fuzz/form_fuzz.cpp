// Form-encoded queries and percent-decoding on raw bytes, as a link's query
// or a page's address brings them. Parsing what was serialized gives the same
// pairs back, every name and value is UTF-8, and decoding never grows its
// input nor changes bytes that carry no escape.
#include "platform/text/utf8.h"
#include "platform/url/url.h"
#include "tests/fuzz/property.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace url = platform::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);

  const std::string decoded = url::percent_decode(input);
  fuzz::require(decoded.size() <= input.size(), "percent_decode never grows its input");
  if (input.find('%') == std::string_view::npos) {
    fuzz::require(decoded == input, "percent_decode keeps input without \"%\" as it is");
  }
  // Every byte escaped as "%XY" decodes back to itself.
  std::string escaped;
  for (const char byte : input) {
    constexpr std::string_view hex = "0123456789ABCDEF";
    const auto value = static_cast<unsigned char>(byte);
    escaped += '%';
    escaped += hex[value >> 4];
    escaped += hex[value & 0x0F];
  }
  fuzz::require(url::percent_decode(escaped) == input, "percent_decode undoes escaping");

  const url::FormPairs pairs = url::parse_form(input);
  fuzz::require(std::ranges::all_of(pairs,
                                    [](const auto& pair) {
                                      return platform::text::is_utf8(pair.first) &&
                                             platform::text::is_utf8(pair.second);
                                    }),
                "parse_form gives UTF-8 names and values");
  const std::string serialized = url::serialize_form(pairs);
  fuzz::require(url::parse_form(serialized) == pairs, "form parse, serialize, parse is stable");
  fuzz::require(url::serialize_form(url::parse_form(serialized)) == serialized,
                "form serialization is a fixed point");
  fuzz::require(serialized.find_first_of(" #?") == std::string::npos,
                "a serialized form holds no space, \"#\" or \"?\"");
  return 0;
}
