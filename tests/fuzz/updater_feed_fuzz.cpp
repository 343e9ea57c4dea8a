// Reads arbitrary bytes as a release feed document. Whatever reads must hold
// a version that survives its own text form, and either platform entries or
// a package address and signature.
#include "platform/updater/detail/feed.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)platform::updater::detail::check_rfc3339(input);
  auto release = platform::updater::detail::read_feed(input);
  if (!release) {
    if (release.error().message.empty()) {
      std::abort();
    }
    return 0;
  }
  const auto text = release->version.to_string();
  auto again = platform::semver::Version::parse(text);
  if (!again || *again != release->version) {
    std::abort();
  }
  if (!release->platforms && (!release->url || !release->signature)) {
    std::abort();
  }
  if (release->pub_date && !platform::updater::detail::check_rfc3339(*release->pub_date)) {
    std::abort();
  }
  return 0;
}
