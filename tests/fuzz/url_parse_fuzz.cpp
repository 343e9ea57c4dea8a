// Parses arbitrary bytes with and without a base. Whatever parses must
// serialize to a URL that parses again to the same serialization.
#include "platform/url/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

namespace url = platform::url;

void check_idempotent(const url::Url& parsed) {
  const std::string href = parsed.href();
  const auto again = url::parse(href);
  if (!again || again->href() != href) {
    std::abort();
  }
  // The getters and the origin must hold up on any URL.
  (void)parsed.origin().serialize();
  (void)url::serialize_form(url::parse_form(parsed.query.value_or("")));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto bases = [] {
    std::vector<url::Url> list;
    for (const char* text : {"https://example.com/a/b?c#d", "file:///C:/x/y", "foo://h/p",
                             "about:blank", "non-spec:/.//p"}) {
      list.push_back(*url::parse(text));
    }
    return list;
  }();
  if (const auto parsed = url::parse(input)) {
    check_idempotent(*parsed);
  }
  const url::Url& base = bases[size % bases.size()];
  if (const auto parsed = url::parse(input, &base)) {
    check_idempotent(*parsed);
  }
  return 0;
}
