// Code point classes and percent-encode sets of the URL Standard, as byte
// tables. The parser works on UTF-8 bytes: every byte of a non-ASCII code
// point is at least 0x80, and every percent-encode set holds all code points
// above U+007E, so encoding byte by byte equals encoding the code point's
// UTF-8 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::url::detail {

constexpr bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_upper_alpha(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool is_ascii_lower_alpha(char c) {
  return c >= 'a' && c <= 'z';
}
constexpr bool is_ascii_alpha(char c) {
  return is_ascii_upper_alpha(c) || is_ascii_lower_alpha(c);
}
constexpr bool is_ascii_alphanumeric(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
constexpr bool is_ascii_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}
constexpr bool is_c0_control_or_space(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}
constexpr char ascii_lowercase(char c) {
  return is_ascii_upper_alpha(c) ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr int hex_value(char c) {
  if (is_ascii_digit(c)) {
    return c - '0';
  }
  return ascii_lowercase(c) - 'a' + 10;
}

// A set of bytes, for the percent-encode sets and the forbidden code points.
// A table of 256 flags: a membership test is one load, where the parser's
// loops spend most of their time.
class ByteSet {
public:
  constexpr ByteSet() = default;

  [[nodiscard]] constexpr bool contains(char c) const {
    return members_[static_cast<unsigned char>(c)];
  }
  [[nodiscard]] constexpr ByteSet with(std::string_view bytes) const {
    ByteSet result = *this;
    for (const char c : bytes) {
      result.members_[static_cast<unsigned char>(c)] = true;
    }
    return result;
  }
  [[nodiscard]] constexpr ByteSet with_range(unsigned char first, unsigned char last) const {
    ByteSet result = *this;
    for (unsigned byte = first; byte <= last; ++byte) {
      result.members_[byte] = true;
    }
    return result;
  }

private:
  std::array<bool, 256> members_{};
};

// https://url.spec.whatwg.org/#c0-control-percent-encode-set
inline constexpr ByteSet c0_control_percent_encode_set =
    ByteSet{}.with_range(0x00, 0x1F).with_range(0x7F, 0xFF);
// https://url.spec.whatwg.org/#fragment-percent-encode-set
inline constexpr ByteSet fragment_percent_encode_set = c0_control_percent_encode_set.with(" \"<>`");
// https://url.spec.whatwg.org/#query-percent-encode-set
inline constexpr ByteSet query_percent_encode_set = c0_control_percent_encode_set.with(" \"#<>");
// https://url.spec.whatwg.org/#special-query-percent-encode-set
inline constexpr ByteSet special_query_percent_encode_set = query_percent_encode_set.with("'");
// https://url.spec.whatwg.org/#path-percent-encode-set
inline constexpr ByteSet path_percent_encode_set = query_percent_encode_set.with("?^`{}");
// https://url.spec.whatwg.org/#userinfo-percent-encode-set
inline constexpr ByteSet userinfo_percent_encode_set =
    path_percent_encode_set.with("/:;=@|").with_range('[', '^');
// https://url.spec.whatwg.org/#component-percent-encode-set
inline constexpr ByteSet component_percent_encode_set =
    userinfo_percent_encode_set.with_range('$', '&').with("+,");
// https://url.spec.whatwg.org/#application-x-www-form-urlencoded-percent-encode-set
inline constexpr ByteSet form_urlencoded_percent_encode_set =
    component_percent_encode_set.with("!~").with_range('\'', ')');

// https://url.spec.whatwg.org/#forbidden-host-code-point
inline constexpr ByteSet forbidden_host_code_points =
    ByteSet{}.with(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18));
// https://url.spec.whatwg.org/#forbidden-domain-code-point
inline constexpr ByteSet forbidden_domain_code_points =
    forbidden_host_code_points.with_range(0x00, 0x1F).with("%\x7F");

// The byte as "%XY", appended to `output`.
inline void append_percent_encoded(std::string& output, char c) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  const std::array<char, 3> encoded{'%', hex[byte >> 4], hex[byte & 0xF]};
  output.append(encoded.data(), encoded.size());
}

// UTF-8 percent-encode each byte of `input` that is in `set`, appending to
// `output`. Runs of bytes that stay as they are are appended whole.
inline void percent_encode(std::string& output, std::string_view input, const ByteSet& set) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (set.contains(input[i])) {
      output.append(input.data() + start, i - start);
      append_percent_encoded(output, input[i]);
      start = i + 1;
    }
  }
  output.append(input.data() + start, input.size() - start);
}

inline void percent_encode(std::string& output, char c, const ByteSet& set) {
  if (set.contains(c)) {
    append_percent_encoded(output, c);
  } else {
    output += c;
  }
}

// The code point at `input[i]` of well-formed UTF-8, moving `i` past it.
inline char32_t decode_utf8(std::string_view input, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(input[i++]);
  if (lead < 0x80) {
    return lead;
  }
  const int continuation_bytes = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  char32_t c = lead & (0x3FU >> continuation_bytes);
  for (int n = 0; n < continuation_bytes && i < input.size(); ++n) {
    c = (c << 6) | (static_cast<unsigned char>(input[i++]) & 0x3FU);
  }
  return c;
}

inline void append_utf8(std::string& output, char32_t c) {
  const auto byte = [](char32_t value) { return static_cast<char>(value); };
  if (c < 0x80) {
    output += byte(c);
  } else if (c < 0x800) {
    output += byte(0xC0 | (c >> 6));
    output += byte(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    output += byte(0xE0 | (c >> 12));
    output += byte(0x80 | ((c >> 6) & 0x3F));
    output += byte(0x80 | (c & 0x3F));
  } else {
    output += byte(0xF0 | (c >> 18));
    output += byte(0x80 | ((c >> 12) & 0x3F));
    output += byte(0x80 | ((c >> 6) & 0x3F));
    output += byte(0x80 | (c & 0x3F));
  }
}

} // namespace platform::url::detail
