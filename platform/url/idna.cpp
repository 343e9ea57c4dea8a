// Domain to ASCII through ICU's UTS #46 processing.
// https://url.spec.whatwg.org/#idna
#include "platform/url/detail/code_points.h"
#include "platform/url/url.h"

#include <unicode/bytestream.h>
#include <unicode/idna.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <array>
#include <memory>

namespace platform::url {

namespace {

// ToASCII with CheckHyphens, UseSTD3ASCIIRules, Transitional_Processing and
// VerifyDnsLength false, CheckBidi and CheckJoiners true.
const icu::IDNA* uts46() {
  static const std::unique_ptr<icu::IDNA> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::IDNA> idna(icu::IDNA::createUTS46Instance(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, status));
    return U_SUCCESS(status) ? std::move(idna) : nullptr;
  }();
  return instance.get();
}

// ICU checks hyphens and DNS lengths always; the standard turns both off.
constexpr std::uint32_t ignored_errors =
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Code points whose status in the IDNA mapping table changed after Unicode
// 15.0, the version of the ICU that Debian ships: all were disallowed then
// (U+1E9E was mapped to "ss") and are mapped or ignored now. Mapping them
// ahead of ICU makes hosts follow the current table. `to` is the mapping of
// `first`, the rest of a range following in step; 0 means ignored.
// U+1806 became valid too, which no mapping can express: it stays refused.
struct Remapped {
  char32_t first;
  char32_t last;
  char32_t to;
};
constexpr std::array<Remapped, 22> remapped_since_icu{{
    {0x04C0, 0x04C0, 0x04CF},
    {0x10A0, 0x10C5, 0x2D00},
    {0x115F, 0x1160, 0},
    {0x17B4, 0x17B5, 0},
    {0x180E, 0x180E, 0},
    {0x1E9E, 0x1E9E, 0x00DF},
    {0x2061, 0x2063, 0},
    {0x206A, 0x206F, 0},
    {0x2132, 0x2132, 0x214E},
    {0x2183, 0x2183, 0x2184},
    {0x3164, 0x3164, 0},
    {0xFFA0, 0xFFA0, 0},
    {0x1D173, 0x1D17A, 0},
    {0x2F868, 0x2F868, 0x36FC},
    {0x2F874, 0x2F874, 0x5F53},
    {0x2F91F, 0x2F91F, 0x243AB},
    {0x2F95F, 0x2F95F, 0x7AEE},
    {0x2F9BF, 0x2F9BF, 0x45D7},
}};

// The domain with the code points above mapped; `domain` is valid UTF-8.
std::string remap_for_current_unicode(std::string_view domain) {
  std::string output;
  output.reserve(domain.size());
  for (std::size_t i = 0; i < domain.size();) {
    const std::size_t start = i;
    const char32_t c = detail::decode_utf8(domain, i);
    const auto* entry = std::ranges::find_if(
        remapped_since_icu, [c](const Remapped& r) { return c >= r.first && c <= r.last; });
    if (entry == remapped_since_icu.end()) {
      output.append(domain.substr(start, i - start));
    } else if (entry->to != 0) {
      detail::append_utf8(output, entry->to + (c - entry->first));
    }
  }
  return output;
}

} // namespace

// https://url.spec.whatwg.org/#concept-domain-to-ascii, with beStrict false.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  const bool is_ascii =
      std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (is_ascii) {
    // 5. An ASCII domain is lower-cased, whatever ToASCII would say of it.
    result.reserve(domain.size());
    for (const char c : domain) {
      result += detail::ascii_lowercase(c);
    }
  } else {
    // 6. Otherwise run ToASCII; any error it records is a failure.
    const icu::IDNA* idna = uts46();
    if (idna == nullptr) {
      return std::unexpected("international domain names are unavailable");
    }
    const std::string remapped = remap_for_current_unicode(domain);
    UErrorCode status = U_ZERO_ERROR;
    icu::IDNAInfo info;
    icu::StringByteSink<std::string> sink(&result);
    idna->nameToASCII_UTF8(icu::StringPiece(remapped.data(), static_cast<int32_t>(remapped.size())),
                           sink, info, status);
    if (U_FAILURE(status) || (info.getErrors() & ~ignored_errors) != 0) {
      return std::unexpected("invalid international domain name");
    }
  }
  // 7. An empty result is a failure.
  if (result.empty()) {
    return std::unexpected("empty host");
  }
  // 8. So is a forbidden domain code point.
  if (std::ranges::any_of(
          result, [](char c) { return detail::forbidden_domain_code_points.contains(c); })) {
    return std::unexpected("invalid domain character");
  }
  return result;
}

} // namespace platform::url
