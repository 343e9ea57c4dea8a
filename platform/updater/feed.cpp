// Reading the release feed document. Depends on nlohmann/json.
#include "platform/updater/detail/feed.h"

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

namespace platform::updater::detail {
namespace {

using nlohmann::json;

// Wraps a message as a FeedFault::NotFeed error, the fault for a body that is valid JSON but not a
// usable feed; every shape and value check below returns through it.
std::unexpected<FeedError> not_feed(std::string message) {
  return std::unexpected(FeedError{FeedFault::NotFeed, std::move(message)});
}

// Parses JSON and notes the first key that appears twice in one object; the
// DOM itself would silently keep only one of them.
struct DuplicateKeys {
  // One set of seen keys for each object still open, innermost last; keys only arrive inside an
  // object, so back() is always the object that owns the current key.
  std::vector<std::set<std::string>> open_objects;
  // Only the first repeated key is kept; later repeats do not overwrite it, so the error names the
  // earliest one in document order.
  std::optional<std::string> first;

  // Always returns true, so the DOM keeps every value; duplicates are only recorded here and
  // turned into an error by read_feed once parsing ends.
  bool on_event(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
    case json::parse_event_t::object_start:
      open_objects.emplace_back();
      break;
    case json::parse_event_t::object_end:
      if (!open_objects.empty()) {
        open_objects.pop_back();
      }
      break;
    case json::parse_event_t::key:
      // insert(...).second is false when this object already had the key, so {"a":1,"a":2} records
      // "a"; {"x":{"a":1},"a":2} records nothing, because each object has its own set.
      if (!open_objects.empty() && parsed.is_string() &&
          !open_objects.back().insert(parsed.get<std::string>()).second && !first) {
        first = parsed.get<std::string>();
      }
      break;
    default:
      break;
    }
    return true;
  }
};

// Absent and null both give nullopt, so a feed may leave out "notes" or "pub_date" or set them to
// null; any other non-string type is an error rather than being ignored.
std::expected<std::optional<std::string>, FeedError> optional_string(const json& document,
                                                                     const char* key) {
  auto found = document.find(key);
  if (found == document.end() || found->is_null()) {
    return std::nullopt;
  }
  if (!found->is_string()) {
    return not_feed(std::string("invalid type for `") + key + "`: expected a string or null");
  }
  return found->get<std::string>();
}

// Accepts only a JSON string that url::parse takes, and appends the parser's own message to the
// field name; `where` is used only in the messages.
std::expected<url::Url, FeedError> absolute_url(const json& value, const std::string& where) {
  if (!value.is_string()) {
    return not_feed("invalid type for `" + where + "`: expected a string");
  }
  auto parsed = url::parse(value.get_ref<const std::string&>());
  if (!parsed) {
    return not_feed("invalid value for `" + where + "`: " + parsed.error());
  }
  return *std::move(parsed);
}

// Both fields must be present before either is read; the signature must be a string, while url's
// type is checked in absolute_url, which also refuses null.
std::expected<PlatformEntry, FeedError> platform_entry(const std::string& key, const json& value) {
  if (!value.is_object()) {
    return not_feed("invalid type for platform `" + key + "`: expected an object");
  }
  auto url_value = value.find("url");
  if (url_value == value.end()) {
    return not_feed("missing field `url` in platform `" + key + "`");
  }
  auto signature = value.find("signature");
  if (signature == value.end()) {
    return not_feed("missing field `signature` in platform `" + key + "`");
  }
  if (!signature->is_string()) {
    return not_feed("invalid type for `signature` in platform `" + key + "`: expected a string");
  }
  auto parsed = absolute_url(*url_value, "url");
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  return PlatformEntry{*std::move(parsed), signature->get<std::string>()};
}

// True only for a non-empty run of ASCII digits; an empty view gives false.
bool is_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return !text.empty();
}

// Callers pass only short digit runs already checked by is_digits, so the value stays small; e.g.
// "0560" gives 560.
int number(std::string_view digits) {
  int value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
  }
  return value;
}

} // namespace

// Checks the shape and ranges of an RFC 3339 date-time without converting it: date, 'T', time,
// optional fraction, then 'Z' or ±HH:MM. Returns a message for the first problem found.
std::expected<void, std::string> check_rfc3339(std::string_view text) {
  // full-date "T" partial-time time-offset, e.g. 2024-05-01T12:30:00.5+02:00
  if (text.size() < 20) {
    // Twenty characters is the shortest valid form, YYYY-MM-DDTHH:MM:SSZ, so every fixed index
    // read below is in range.
    return std::unexpected("expected a date and time like 2024-05-01T12:30:00Z");
  }
  const auto date = text.substr(0, 10);
  if (!is_digits(date.substr(0, 4)) || date[4] != '-' || !is_digits(date.substr(5, 2)) ||
      date[7] != '-' || !is_digits(date.substr(8, 2))) {
    return std::unexpected("expected a date of the form YYYY-MM-DD");
  }
  if (text[10] != 'T' && text[10] != 't') {
    return std::unexpected("expected `T` between the date and the time");
  }
  const auto time = text.substr(11, 8);
  if (!is_digits(time.substr(0, 2)) || time[2] != ':' || !is_digits(time.substr(3, 2)) ||
      time[5] != ':' || !is_digits(time.substr(6, 2))) {
    return std::unexpected("expected a time of the form HH:MM:SS");
  }
  const int year = number(date.substr(0, 4));
  const int month = number(date.substr(5, 2));
  const int day = number(date.substr(8, 2));
  if (month < 1 || month > 12) {
    return std::unexpected("the month is out of range");
  }
  // Gregorian rule: 2024 and 2000 are leap years, 1900 is not, so 1900-02-29 fails with day 29
  // above last_day 28.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int last_day = days[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > last_day) {
    return std::unexpected("the day is out of range");
  }
  // A second of 60 is allowed for a leap second; only upper bounds are needed, as two digits
  // cannot be negative.
  if (number(time.substr(0, 2)) > 23 || number(time.substr(3, 2)) > 59 ||
      number(time.substr(6, 2)) > 60) {
    return std::unexpected("the time is out of range");
  }
  auto rest = text.substr(19);
  if (rest.starts_with('.')) {
    // Index 0 is the dot and is counted, so digits still 1 after the loop means no digit followed;
    // ".25Z" stops at 3 and leaves "Z".
    std::size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      ++digits;
    }
    if (digits == 1) {
      return std::unexpected("expected digits after the decimal point");
    }
    rest.remove_prefix(digits);
  }
  if (rest == "Z" || rest == "z") {
    return {};
  }
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || !is_digits(rest.substr(1, 2)) ||
      rest[3] != ':' || !is_digits(rest.substr(4, 2))) {
    return std::unexpected("expected `Z` or an offset of the form +HH:MM");
  }
  // "+23:59" passes, "+24:00" fails.
  if (number(rest.substr(1, 2)) > 23 || number(rest.substr(4, 2)) > 59) {
    return std::unexpected("the offset is out of range");
  }
  return {};
}

// Builds a Release, stopping at the first error: bad JSON gives NotJson, everything else NotFeed.
// A non-null "platforms" object makes the top-level url and signature unused; otherwise both are
// required.
std::expected<Release, FeedError> read_feed(std::string_view body) {
  DuplicateKeys duplicates;
  json document;
  try {
    // Parsing goes through the callback so repeated keys are seen before the DOM keeps only one of
    // them.
    document = json::parse(body.begin(), body.end(),
                           [&duplicates](int depth, json::parse_event_t event, json& parsed) {
                             return duplicates.on_event(depth, event, parsed);
                           });
  } catch (const json::exception& error) {
    return std::unexpected(FeedError{FeedFault::NotJson,
                                     std::string("error decoding response body: ") + error.what()});
  }
  // Checked before the root's type, so a repeated key anywhere, even deep in a nested value,
  // rejects the whole feed.
  if (duplicates.first) {
    return not_feed("duplicate field `" + *duplicates.first + "`");
  }
  if (!document.is_object()) {
    return not_feed("invalid type: expected the feed document to be an object");
  }

  Release release;

  // "name" is another spelling of "version"; giving both is giving it twice.
  auto version = document.find("version");
  auto name = document.find("name");
  // {"version":"1.0.0","name":"1.0.0"} is rejected even though the values agree.
  if (version != document.end() && name != document.end()) {
    return not_feed("duplicate field `version`");
  }
  if (version == document.end()) {
    version = name;
  }
  if (version == document.end()) {
    return not_feed("missing field `version`");
  }
  if (!version->is_string()) {
    return not_feed("invalid type for `version`: expected a string");
  }
  std::string_view version_text = version->get_ref<const std::string&>();
  // Every leading 'v' is removed, so "v1.2.3" and "vv1.2.3" both parse as 1.2.3.
  while (version_text.starts_with('v')) {
    version_text.remove_prefix(1);
  }
  auto parsed_version = semver::Version::parse(version_text);
  if (!parsed_version) {
    return not_feed("invalid value for `version`: " + parsed_version.error());
  }
  release.version = *std::move(parsed_version);

  auto notes = optional_string(document, "notes");
  if (!notes) {
    return std::unexpected(notes.error());
  }
  release.notes = *std::move(notes);

  auto pub_date = optional_string(document, "pub_date");
  if (!pub_date) {
    return std::unexpected(pub_date.error());
  }
  if (*pub_date) {
    if (auto valid = check_rfc3339(**pub_date); !valid) {
      return not_feed("invalid value for `pub_date`: " + valid.error());
    }
  }
  release.pub_date = *std::move(pub_date);

  auto platforms = document.find("platforms");
  // A null "platforms" counts as absent and falls through to the single top-level url and
  // signature.
  if (platforms != document.end() && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return not_feed("invalid type for `platforms`: expected an object or null");
    }
    std::map<std::string, PlatformEntry> entries;
    // Keys are unique since duplicates were refused during parsing, so emplace drops nothing; the
    // first bad entry fails the whole feed.
    for (const auto& [key, value] : platforms->items()) {
      auto entry = platform_entry(key, value);
      if (!entry) {
        return std::unexpected(entry.error());
      }
      entries.emplace(key, *std::move(entry));
    }
    release.platforms = std::move(entries);
    // Returning here leaves release.url and release.signature unset even when the document has
    // them.
    return release;
  }

  auto url_value = document.find("url");
  if (url_value == document.end() || url_value->is_null()) {
    return not_feed("the `url` field was not set on the updater response");
  }
  auto signature = document.find("signature");
  if (signature == document.end() || signature->is_null()) {
    return not_feed("the `signature` field was not set on the updater response");
  }
  // The signature's type is checked before the url is parsed, so a feed with both wrong reports
  // the signature.
  if (!signature->is_string()) {
    return not_feed("invalid type for `signature`: expected a string");
  }
  auto parsed_url = absolute_url(*url_value, "url");
  if (!parsed_url) {
    return std::unexpected(parsed_url.error());
  }
  release.url = *std::move(parsed_url);
  release.signature = signature->get<std::string>();
  return release;
}

} // namespace platform::updater::detail
