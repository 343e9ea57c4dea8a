// application/x-www-form-urlencoded parsing and serializing.
// https://url.spec.whatwg.org/#application/x-www-form-urlencoded
#include "platform/text/utf8.h"
#include "platform/url/detail/code_points.h"
#include "platform/url/url.h"

#include <algorithm>

namespace platform::url {

namespace {

// "+" as a space, then percent-decoding, then UTF-8 decoding with U+FFFD for
// ill-formed sequences.
std::string decode_form_component(std::string_view bytes) {
  // The plus becomes a space before percent-decoding, so "%2B" stays a literal plus: "a+b%2B"
  // decodes to "a b+".
  std::string with_spaces(bytes);
  std::ranges::replace(with_spaces, '+', ' ');
  std::string decoded = percent_decode(with_spaces);
  // Decoded bytes that already form valid UTF-8 are returned unchanged; only ill-formed ones are
  // converted.
  return platform::text::is_utf8(decoded) ? decoded : platform::text::to_utf8(decoded);
}

// https://url.spec.whatwg.org/#concept-urlencoded-byte-serializer with the
// space written as "+".
void encode_form_component(std::string& output, std::string_view text) {
  // Ill-formed input is converted first, so only valid UTF-8 bytes reach the encoder.
  const std::string valid =
      platform::text::is_utf8(text) ? std::string(text) : platform::text::to_utf8(text);
  for (const char c : valid) {
    // Space is tested before the set lookup because the form set contains the space byte and would
    // otherwise give "%20".
    if (c == ' ') {
      output += '+';
    } else {
      detail::percent_encode(output, c, detail::form_urlencoded_percent_encode_set);
    }
  }
}

} // namespace

// https://url.spec.whatwg.org/#concept-urlencoded-parser
FormPairs parse_form(std::string_view input) {
  FormPairs output;
  std::size_t start = 0;
  // Because the loop runs while start <= size, a trailing "&" yields one more empty slice, which
  // is skipped; "a=1&&b" gives two pairs.
  while (start <= input.size()) {
    // 1. Split on "&".
    std::size_t end = input.find('&', start);
    if (end == std::string_view::npos) {
      end = input.size();
    }
    const std::string_view bytes = input.substr(start, end - start);
    // Stepping past the last slice sets start to size()+1, which ends the loop.
    start = end + 1;
    // 3.1. Empty sequences are skipped.
    if (bytes.empty()) {
      continue;
    }
    // 3.2. The name runs to the first "=", the value after it.
    const std::size_t equals = bytes.find('=');
    const std::string_view name = bytes.substr(0, equals);
    // A sequence without "=" takes all of it as the name with an empty value: "x" gives ("x", "").
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : bytes.substr(equals + 1);
    // 3.3-3.5. Decode both.
    output.emplace_back(decode_form_component(name), decode_form_component(value));
  }
  return output;
}

// https://url.spec.whatwg.org/#concept-urlencoded-serializer
std::string serialize_form(const FormPairs& pairs) {
  std::string output;
  for (const auto& [name, value] : pairs) {
    // The "&" goes before every pair but the first, and "=" is always written, so an empty name
    // and value give "=".
    if (!output.empty()) {
      output += '&';
    }
    encode_form_component(output, name);
    output += '=';
    encode_form_component(output, value);
  }
  return output;
}

std::optional<std::string> first_value(const FormPairs& pairs, std::string_view name) {
  // Names are compared as stored, and when a name repeats only the first match counts.
  const auto pair = std::ranges::find(pairs, name, &FormPairs::value_type::first);
  if (pair == pairs.end()) {
    return std::nullopt;
  }
  return pair->second;
}

} // namespace platform::url
