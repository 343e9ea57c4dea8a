/*
 * Parses text into a Version by the Semantic Versioning 2.0.0 grammar, prints it back and gives
 * versions a total order. parse peels off the build metadata at the first "+", then the
 * pre-release at the first "-" of what remains, and reads the three numbers from the rest; each
 * fault becomes a message naming the part that failed. The helpers in the anonymous namespace hold
 * the identifier rules that both parse and operator<=> use, so a change to what an identifier may
 * be affects both.
 */
#include "platform/semver/semver.h"

#include <algorithm>
#include <charconv>

namespace platform::semver {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_character(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not numeric, so an empty identifier never reaches a comparison by value.
bool is_numeric(std::string_view identifier) {
  return !identifier.empty() && std::ranges::all_of(identifier, is_digit);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// Rejects three cases in order: anything but one or more ASCII digits, a leading zero ("0" alone
// passes, "01" fails), and a value beyond 64 bits, which from_chars reports as out of range (e.g.
// "18446744073709551616").
std::expected<std::uint64_t, std::string> parse_number(std::string_view digits,
                                                       std::string_view what) {
  if (!is_numeric(digits)) {
    return std::unexpected("the " + std::string(what) + " version " + quoted(digits) +
                           " isn't a number");
  }
  if (digits.size() > 1 && digits.front() == '0') {
    return std::unexpected("the " + std::string(what) + " version " + quoted(digits) +
                           " has a leading zero");
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return std::unexpected("the " + std::string(what) + " version " + quoted(digits) +
                           " is too large");
  }
  return value;
}

enum class Part { PreRelease, Build };

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view text,
                                                                       Part part) {
  const std::string_view what = part == Part::PreRelease ? "pre-release" : "build";
  std::vector<std::string> identifiers;
  // Splits at each dot, and every piece must be non-empty, so "", "a..b" and "a." all fail; in the
  // last, the text left after the dot is empty.
  while (true) {
    const auto dot = text.find('.');
    const std::string_view identifier = text.substr(0, dot);
    if (identifier.empty()) {
      return std::unexpected("a " + std::string(what) + " identifier is empty");
    }
    if (!std::ranges::all_of(identifier, is_identifier_character)) {
      return std::unexpected("the " + std::string(what) + " identifier " + quoted(identifier) +
                             " holds a character other than ASCII letters, digits and \"-\"");
    }
    // Build metadata may keep leading zeros; pre-release numbers may not.
    if (part == Part::PreRelease && is_numeric(identifier) && identifier.size() > 1 &&
        identifier.front() == '0') {
      return std::unexpected("the pre-release identifier " + quoted(identifier) +
                             " has a leading zero");
    }
    identifiers.emplace_back(identifier);
    if (dot == std::string_view::npos) {
      return identifiers;
    }
    text.remove_prefix(dot + 1);
  }
}

// Numeric identifiers compare by value, however long they are. Build metadata
// may carry leading zeros ("01" and "1" have one value), so the text breaks the
// tie and only identical identifiers compare equal.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Strips leading zeros. All zeros ("0", "00") leaves the empty view, which the length test below
  // puts under every non-zero value.
  const auto significant = [](std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
  };
  const std::string_view value_a = significant(a);
  const std::string_view value_b = significant(b);
  // Once leading zeros are gone, a longer digit string is a larger number, and equal lengths
  // compare digit by digit as text, so values beyond 64 bits need no conversion: "010" against "9"
  // becomes "10" against "9", longer and so greater.
  if (const auto by_length = value_a.size() <=> value_b.size(); by_length != 0) {
    return by_length;
  }
  if (const auto by_value = value_a <=> value_b; by_value != 0) {
    return by_value;
  }
  // Equal values end here: "01" against "1" gives less, since '0' sorts below '1'.
  return a <=> b;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = is_numeric(a);
  const bool b_numeric = is_numeric(b);
  if (a_numeric && b_numeric) {
    return compare_numeric(a, b);
  }
  if (a_numeric != b_numeric) {
    // Numeric identifiers have lower precedence than alphanumeric ones.
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Both are alphanumeric, so the order is byte-wise ASCII: "RC" sorts below "alpha".
  return a <=> b;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const auto common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compare_identifier(a[i], b[i]); order != 0) {
      return order;
    }
  }
  // All shared positions are equal, so the shorter list ranks lower: ["alpha"] comes before
  // ["alpha", "1"], and two empty lists are equal.
  return a.size() <=> b.size();
}

void append_joined(std::string& out, const std::vector<std::string>& identifiers) {
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    if (i > 0) {
      out += '.';
    }
    out += identifiers[i];
  }
}

} // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  // Quotes the whole input in the message, not only the part that failed.
  const auto fail = [text](const std::string& reason) {
    return std::unexpected(quoted(text) + " isn't a semantic version: " + reason);
  };

  std::string_view rest = text;
  Version version;

  // The build is cut off first because build identifiers may hold "-": in "1.0.0-rc-1+x-y" the "+"
  // removes "x-y", then the first "-" of "1.0.0-rc-1" leaves the single pre-release identifier
  // "rc-1".
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), Part::Build);
    if (!build) {
      return fail(build.error());
    }
    version.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  if (const auto hyphen = rest.find('-'); hyphen != std::string_view::npos) {
    auto pre_release = parse_identifiers(rest.substr(hyphen + 1), Part::PreRelease);
    if (!pre_release) {
      return fail(pre_release.error());
    }
    version.pre_release = std::move(*pre_release);
    rest = rest.substr(0, hyphen);
  }

  const auto first_dot = rest.find('.');
  const auto second_dot =
      first_dot == std::string_view::npos ? first_dot : rest.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos ||
      rest.find('.', second_dot + 1) != std::string_view::npos) {
    return fail("expected MAJOR.MINOR.PATCH, found " + quoted(rest));
  }
  const auto major = parse_number(rest.substr(0, first_dot), "major");
  if (!major) {
    return fail(major.error());
  }
  // The middle part lies between the dots: for "10.20.3", first_dot 2 and second_dot 5 give
  // substr(3, 2), which is "20".
  const auto minor = parse_number(rest.substr(first_dot + 1, second_dot - first_dot - 1), "minor");
  if (!minor) {
    return fail(minor.error());
  }
  const auto patch = parse_number(rest.substr(second_dot + 1), "patch");
  if (!patch) {
    return fail(patch.error());
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// An empty pre-release or build list adds neither its sign nor any text, so a bare version prints
// as "1.2.3".
std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre_release.empty()) {
    out += '-';
    append_joined(out, pre_release);
  }
  if (!build.empty()) {
    out += '+';
    append_joined(out, build);
  }
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto order = a.major <=> b.major; order != 0) {
    return order;
  }
  if (const auto order = a.minor <=> b.minor; order != 0) {
    return order;
  }
  if (const auto order = a.patch <=> b.patch; order != 0) {
    return order;
  }
  // A pre-release comes before its release.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Reached with both lists empty, which compares equal, or with both non-empty.
  if (const auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) {
    return order;
  }
  // Build metadata last: none before any, then identifier by identifier.
  return compare_identifiers(a.build, b.build);
}

} // namespace platform::semver
