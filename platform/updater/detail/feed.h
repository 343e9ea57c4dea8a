// The release feed document: reading it from a response body.
#pragma once

#include "platform/semver/semver.h"
#include "platform/url/url.h"

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::updater::detail {

struct PlatformEntry {
  url::Url url;
  std::string signature;
};

struct Release {
  semver::Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  // Only without "platforms".
  std::optional<url::Url> url;
  std::optional<std::string> signature;
};

enum class FeedFault {
  NotJson, // the body is not a JSON text: the check ends at once
  NotFeed, // JSON, but not a feed document: the next address is asked
};

struct FeedError {
  FeedFault fault;
  std::string message;
};

[[nodiscard]] std::expected<Release, FeedError> read_feed(std::string_view body);

// A date and time in RFC 3339 form; the error is the reason it is not one.
[[nodiscard]] std::expected<void, std::string> check_rfc3339(std::string_view text);

} // namespace platform::updater::detail
