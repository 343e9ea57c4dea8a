// Semantic versions, version 2.0.0 (https://semver.org/).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release; // dot-separated identifiers after "-"
  std::vector<std::string> build;       // dot-separated identifiers after "+"

  // MAJOR.MINOR.PATCH with optional "-pre.release" and "+build.metadata".
  // No leading "v": callers that accept one strip it themselves.
  [[nodiscard]] static std::expected<Version, std::string> parse(std::string_view text);

  // The normal text form, e.g. "1.2.3-rc.1+build.5".
  [[nodiscard]] std::string to_string() const;

  // Semantic-versioning precedence, then build metadata compared last (by the
  // same identifier rules as pre-releases, no metadata before any), so that
  // the order is total and two versions are equal only when every part is.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

} // namespace platform::semver
