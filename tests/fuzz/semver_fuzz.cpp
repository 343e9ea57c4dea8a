// Semantic versions from a feed or a trusted comment: three texts separated
// by newlines. What parses writes back to the same text and parses again to
// an equal version; the order is total: antisymmetric, transitive, and equal
// only when every part is.
#include "platform/semver/semver.h"
#include "tests/fuzz/property.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace semver = platform::semver;

namespace {

std::strong_ordering reversed(std::strong_ordering order) {
  return 0 <=> order;
}

bool same_parts(const semver::Version& a, const semver::Version& b) {
  return a.major == b.major && a.minor == b.minor && a.patch == b.patch &&
         a.pre_release == b.pre_release && a.build == b.build;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<semver::Version> versions;
  for (const auto field : fuzz::fields(fuzz::text(data, size), '\n', 3)) {
    auto version = semver::Version::parse(field);
    if (!version) {
      fuzz::require(!version.error().empty(), "a refusal says why");
      continue;
    }
    const auto text = version->to_string();
    fuzz::require(text == field, "a parsed version writes back to its own text");
    const auto again = semver::Version::parse(text);
    fuzz::require(again && same_parts(*again, *version) && *again == *version,
                  "parse(to_string(v)) == v");
    versions.push_back(std::move(*version));
  }
  for (const auto& a : versions) {
    fuzz::require((a <=> a) == 0, "a version equals itself");
    for (const auto& b : versions) {
      const auto order = a <=> b;
      fuzz::require((b <=> a) == reversed(order), "the order is antisymmetric");
      fuzz::require((order == 0) == same_parts(a, b), "equal only when every part is");
      fuzz::require((a == b) == (order == 0) && (a < b) == (order < 0),
                    "the operators agree with <=>");
      for (const auto& c : versions) {
        if (order <= 0 && (b <=> c) <= 0) {
          fuzz::require((a <=> c) <= 0, "the order is transitive");
        }
      }
    }
  }
  return 0;
}
