// The basic URL parser.
// https://url.spec.whatwg.org/#concept-basic-url-parser
//
// The parser runs on UTF-8 bytes rather than code points. That is exact here:
// the states only ever compare against ASCII code points, and every byte of
// a non-ASCII code point is percent-encoded by every encode set, so encoding
// byte by byte gives the UTF-8 percent-encoding of the code point. The state
// override of the standard's setters is not supported: nothing here sets
// components.
#include "platform/text/utf8.h"
#include "platform/url/detail/code_points.h"
#include "platform/url/detail/host_parser.h"
#include "platform/url/url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace platform::url {

namespace {

using detail::ascii_lowercase;
using detail::is_ascii_alpha;
using detail::is_ascii_alphanumeric;
using detail::is_ascii_digit;
using detail::percent_encode;

constexpr int eof = -1;

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

bool is_special_scheme(std::string_view scheme) {
  return scheme == "https" || scheme == "http" || scheme == "wss" || scheme == "ws" ||
         scheme == "ftp" || scheme == "file";
}

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) {
    return false;
  }
  if (text.size() == 2) {
    return true;
  }
  const char third = text[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lowercase(x) == y; });
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || equals_ascii_case_insensitive(segment, "%2e");
}

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ascii_case_insensitive(segment, ".%2e") ||
         equals_ascii_case_insensitive(segment, "%2e.") ||
         equals_ascii_case_insensitive(segment, "%2e%2e");
}

// True when the input is ASCII with no tab or newline, the usual case that
// needs no rewriting before parsing. Eight bytes at a time.
bool is_plain_ascii(std::string_view input) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const auto has_byte = [](std::uint64_t word, char byte) {
    const std::uint64_t x = word ^ (ones * static_cast<unsigned char>(byte));
    return ((x - ones) & ~x & highs) != 0;
  };
  std::size_t i = 0;
  for (; i + 8 <= input.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, input.data() + i, sizeof word);
    if ((word & highs) != 0 || has_byte(word, '\t') || has_byte(word, '\n') ||
        has_byte(word, '\r')) {
      return false;
    }
  }
  for (; i < input.size(); ++i) {
    if (static_cast<unsigned char>(input[i]) >= 0x80 || detail::is_ascii_tab_or_newline(input[i])) {
      return false;
    }
  }
  return true;
}

// Removes leading and trailing C0 control or space, then every ASCII tab or
// newline, and replaces ill-formed UTF-8 so that the input is a scalar value
// string. Returns a view of `input`, or of `storage` when it had to change.
std::string_view prepare_input(std::string_view input, std::string& storage) {
  const bool plain = is_plain_ascii(input);
  if (!plain && !platform::text::is_utf8(input)) {
    storage = platform::text::to_utf8(input);
    input = storage;
  }
  while (!input.empty() && detail::is_c0_control_or_space(input.front())) {
    input.remove_prefix(1);
  }
  while (!input.empty() && detail::is_c0_control_or_space(input.back())) {
    input.remove_suffix(1);
  }
  if (!plain && std::ranges::any_of(input, detail::is_ascii_tab_or_newline)) {
    std::string stripped;
    stripped.reserve(input.size());
    std::ranges::copy_if(input, std::back_inserter(stripped),
                         [](char c) { return !detail::is_ascii_tab_or_newline(c); });
    storage = std::move(stripped);
    return storage;
  }
  return input;
}

using detail::ByteSet;

constexpr ByteSet scheme_code_points =
    ByteSet{}.with_range('a', 'z').with_range('A', 'Z').with_range('0', '9').with("+-.");
// What ends an authority, a host or a port, besides the end of the input.
constexpr ByteSet authority_ends = ByteSet{}.with("/?#");
constexpr ByteSet special_authority_ends = authority_ends.with("\\");
// What ends a file host.
constexpr ByteSet file_host_ends = special_authority_ends;
// Bytes as the authority state's loop sees them.
enum : std::uint8_t {
  ends_authority = 1,
  ends_special_authority = 2,
  at_sign = 4,
  colon_or_bracket = 8,
};
constexpr std::array<std::uint8_t, 256> authority_classes = [] {
  std::array<std::uint8_t, 256> classes{};
  for (const char c : std::string_view("/?#")) {
    classes[static_cast<unsigned char>(c)] = ends_authority | ends_special_authority;
  }
  classes['\\'] = ends_special_authority;
  classes['@'] = at_sign;
  classes[':'] = colon_or_bracket;
  classes['['] = colon_or_bracket;
  return classes;
}();
// Where a run of path bytes that are copied as they are stops: a delimiter
// or a byte to percent-encode.
constexpr ByteSet path_stops = detail::path_percent_encode_set.with("/?#");
constexpr ByteSet special_path_stops = path_stops.with("\\");
constexpr ByteSet opaque_path_stops = detail::c0_control_percent_encode_set.with(" ?#");

// The parser works through the input in runs: where the standard's state
// machine would take many code points one by one in the same state without
// doing anything but collect or encode them, a state takes the whole run at
// once and leaves `pointer_` on its last byte. Buffers that only ever hold a
// slice of the input (scheme, credentials, host, port) are kept as the
// slice's start.
class BasicParser {
public:
  BasicParser(std::string_view input, const Url* base, Url& url)
      : input_(input), size_(static_cast<std::ptrdiff_t>(input.size())), base_(base), url_(url) {}

  // False on failure, with `error()` set.
  bool run() {
    switch (web_address_start()) {
    case Start::Failed:
      return false;
    case Start::Taken:
      break;
    case Start::Other:
      pointer_ = 0;
      break;
    }
    for (;; ++pointer_) {
      c_ = pointer_ < size_ ? static_cast<unsigned char>(input_[pointer_]) : eof;
      if (!step()) {
        return false;
      }
      if (pointer_ >= size_) {
        return true;
      }
    }
  }

  std::string& error() { return error_; }

private:
  enum class Start { Taken, Failed, Other };

  // The usual start of an absolute address, "scheme://host[:port]" with a
  // special scheme other than file, no credentials and no IPv6 host, taken
  // in one go up to the path: the state machine would go through the same
  // states to the same result, a byte at a time. Anything else (other
  // schemes, "@", "[", a third slash, a port that is not all digits, an
  // empty host) is Other, with nothing written, and is left to the state
  // machine from the start. Otherwise the path state is next, at `pointer_`.
  Start web_address_start() {
    const std::string_view input = input_;
    std::size_t i = 0;
    while (i < input.size() && i <= 5 && scheme_code_points.contains(input[i])) {
      ++i;
    }
    if (i < 2 || i > 5 || !is_ascii_alpha(input[0]) || input.size() < i + 3 ||
        input.substr(i, 3) != "://") {
      return Start::Other;
    }
    std::array<char, 5> lowered{};
    std::ranges::transform(input.substr(0, i), lowered.begin(), ascii_lowercase);
    const std::string_view scheme(lowered.data(), i);
    if (!is_special_scheme(scheme) || scheme == "file") {
      return Start::Other;
    }
    const std::size_t authority = i + 3;
    if (authority < input.size() && (input[authority] == '/' || input[authority] == '\\')) {
      return Start::Other;
    }
    std::uint8_t seen = 0;
    std::size_t end = authority;
    for (; end < input.size(); ++end) {
      const std::uint8_t byte_class = authority_classes[static_cast<unsigned char>(input[end])];
      if ((byte_class & (at_sign | ends_special_authority)) != 0) {
        break;
      }
      seen |= byte_class;
    }
    if (end < input.size() && input[end] == '@') {
      return Start::Other;
    }
    std::string_view host = input.substr(authority, end - authority);
    std::string_view digits;
    if ((seen & colon_or_bracket) != 0) {
      const std::size_t colon = host.find(':');
      if (host.find('[') != std::string_view::npos || colon == std::string_view::npos) {
        return Start::Other;
      }
      digits = host.substr(colon + 1);
      host = host.substr(0, colon);
      if (!std::ranges::all_of(digits, is_ascii_digit)) {
        return Start::Other;
      }
    }
    if (host.empty()) {
      return Start::Other;
    }
    url_.scheme.assign(scheme);
    special_ = true;
    if (!set_host(host)) {
      return Start::Failed;
    }
    if (!digits.empty() && !set_port(digits)) {
      return Start::Failed;
    }
    // The path start state: a slash or backslash opens the path.
    pointer_ = static_cast<std::ptrdiff_t>(end);
    if (end < input.size() && (input[end] == '/' || input[end] == '\\')) {
      ++pointer_;
    }
    state_ = State::Path;
    return Start::Taken;
  }

  // One run of the state machine for the code point `c_`. False on failure.
  bool step() {
    switch (state_) {
    case State::SchemeStart:
      return scheme_start_state();
    case State::Scheme:
      return scheme_state();
    case State::NoScheme:
      return no_scheme_state();
    case State::SpecialRelativeOrAuthority:
      return special_relative_or_authority_state();
    case State::PathOrAuthority:
      return path_or_authority_state();
    case State::Relative:
      return relative_state();
    case State::RelativeSlash:
      return relative_slash_state();
    case State::SpecialAuthoritySlashes:
      return special_authority_slashes_state();
    case State::SpecialAuthorityIgnoreSlashes:
      return special_authority_ignore_slashes_state();
    case State::Authority:
      return authority_state();
    case State::Host:
      return host_state();
    case State::Port:
      return port_state();
    case State::File:
      return file_state();
    case State::FileSlash:
      return file_slash_state();
    case State::FileHost:
      return file_host_state();
    case State::PathStart:
      return path_start_state();
    case State::Path:
      return path_state();
    case State::OpaquePath:
      return opaque_path_state();
    case State::Query:
      return query_state();
    case State::Fragment:
      return fragment_state();
    }
    return fail("invalid URL");
  }

  // https://url.spec.whatwg.org/#scheme-start-state
  bool scheme_start_state() {
    // 1. An ASCII alpha starts the scheme.
    if (c_ != eof && is_ascii_alpha(static_cast<char>(c_))) {
      url_.scheme += ascii_lowercase(static_cast<char>(c_));
      state_ = State::Scheme;
    } else {
      // 2. Otherwise there is no scheme.
      state_ = State::NoScheme;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#scheme-state
  bool scheme_state() {
    // 1. Scheme code points are collected, lower-cased.
    if (c_ != eof && scheme_code_points.contains(static_cast<char>(c_))) {
      const std::ptrdiff_t end =
          run_end(pointer_ + 1, [](char c) { return !scheme_code_points.contains(c); });
      const std::size_t start = url_.scheme.size();
      url_.scheme.append(input_.substr(static_cast<std::size_t>(pointer_),
                                       static_cast<std::size_t>(end - pointer_)));
      for (std::size_t i = start; i < url_.scheme.size(); ++i) {
        url_.scheme[i] = ascii_lowercase(url_.scheme[i]);
      }
      pointer_ = end - 1;
      return true;
    }
    // 2. A colon ends the scheme.
    if (c_ == ':') {
      special_ = is_special_scheme(url_.scheme);
      if (url_.scheme == "file") {
        state_ = State::File;
      } else if (special_ && base_ != nullptr && base_->scheme == url_.scheme) {
        state_ = State::SpecialRelativeOrAuthority;
      } else if (special_) {
        state_ = State::SpecialAuthoritySlashes;
      } else if (remaining().starts_with('/')) {
        state_ = State::PathOrAuthority;
        ++pointer_;
      } else {
        url_.path = std::string();
        state_ = State::OpaquePath;
      }
      return true;
    }
    // 3. Anything else means the input has no scheme: start over.
    url_.scheme.clear();
    state_ = State::NoScheme;
    pointer_ = -1;
    return true;
  }

  // https://url.spec.whatwg.org/#no-scheme-state
  bool no_scheme_state() {
    // 1. Without a base, or with one that has an opaque path, only a
    //    fragment can be resolved.
    if (base_ == nullptr) {
      return fail("relative URL without a base");
    }
    if (base_->has_opaque_path() && c_ != '#') {
      return fail("relative URL with a base that has an opaque path");
    }
    if (base_->has_opaque_path()) {
      // 2. A fragment on a base with an opaque path.
      url_.scheme = base_->scheme;
      special_ = is_special_scheme(url_.scheme);
      url_.path = base_->path;
      url_.query = base_->query;
      url_.fragment = std::string();
      state_ = State::Fragment;
    } else if (base_->scheme != "file") {
      // 3. Relative to a base.
      state_ = State::Relative;
      --pointer_;
    } else {
      // 4. Relative to a file base.
      state_ = State::File;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#special-relative-or-authority-state
  bool special_relative_or_authority_state() {
    if (c_ == '/' && remaining().starts_with('/')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      state_ = State::Relative;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#path-or-authority-state
  bool path_or_authority_state() {
    if (c_ == '/') {
      enter_authority(State::Authority);
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#relative-state
  bool relative_state() {
    // 2. The scheme is the base's.
    url_.scheme = base_->scheme;
    special_ = is_special_scheme(url_.scheme);
    // 3-4. A slash (or, for special URLs, a backslash) starts a new path.
    if (c_ == '/' || (special_ && c_ == '\\')) {
      state_ = State::RelativeSlash;
      return true;
    }
    // 5. Otherwise everything up to the query comes from the base.
    copy_authority_from_base();
    const auto* base_segments = std::get_if<std::vector<std::string>>(&base_->path);
    if (c_ != eof && c_ != '?' && c_ != '#' && base_segments != nullptr) {
      // The base's path but its last segment, which a relative path
      // replaces: copied without it rather than copied and shortened.
      if (!base_segments->empty()) {
        segments().assign(base_segments->begin(), base_segments->end() - 1);
      }
      state_ = State::Path;
      --pointer_;
      return true;
    }
    url_.path = base_->path;
    url_.query = base_->query;
    if (c_ == '?') {
      url_.query = std::string();
      state_ = State::Query;
    } else if (c_ == '#') {
      url_.fragment = std::string();
      state_ = State::Fragment;
    } else if (c_ != eof) {
      url_.query.reset();
      shorten_path();
      state_ = State::Path;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#relative-slash-state
  bool relative_slash_state() {
    if (special_ && (c_ == '/' || c_ == '\\')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (c_ == '/') {
      enter_authority(State::Authority);
    } else {
      copy_authority_from_base();
      state_ = State::Path;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#special-authority-slashes-state
  bool special_authority_slashes_state() {
    if (c_ == '/' && remaining().starts_with('/')) {
      ++pointer_;
    } else {
      --pointer_;
    }
    state_ = State::SpecialAuthorityIgnoreSlashes;
    return true;
  }

  // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
  bool special_authority_ignore_slashes_state() {
    if (c_ != '/' && c_ != '\\') {
      --pointer_;
      enter_authority(State::Authority);
    }
    return true;
  }

  // https://url.spec.whatwg.org/#authority-state
  // The buffer is the input from `buffer_start_` to the pointer.
  bool authority_state() {
    // 1. An "@" ends the credentials collected so far.
    if (c_ == '@') {
      take_credentials(buffer());
      buffer_start_ = pointer_ + 1;
      host_may_have_port_ = false;
      return true;
    }
    // 2. The end of the authority: go back and parse the host.
    if (is_authority_end(c_)) {
      if (at_sign_seen_ && buffer().empty()) {
        return fail("empty host");
      }
      // With no ":" or "[" after the last "@", the host state would stop
      // right here: it may skip its own look at the same bytes.
      host_end_ = host_may_have_port_ ? -1 : pointer_;
      pointer_ = buffer_start_ - 1;
      state_ = State::Host;
      return true;
    }
    // 3. Otherwise collect, up to the next "@" or the end.
    const std::uint8_t stop = at_sign | (special_ ? ends_special_authority : ends_authority);
    std::uint8_t seen = 0;
    std::ptrdiff_t i = pointer_;
    for (; i < size_; ++i) {
      const std::uint8_t byte_class = authority_classes[static_cast<unsigned char>(input_[i])];
      if ((byte_class & stop) != 0) {
        break;
      }
      seen |= byte_class;
    }
    host_may_have_port_ |= (seen & colon_or_bracket) != 0;
    pointer_ = i - 1;
    return true;
  }

  // The credentials before an "@": the first ":" of all of them separates
  // the username from the password, and an "@" before this one is part of
  // them.
  void take_credentials(std::string_view text) {
    if (at_sign_seen_) {
      (password_token_seen_ ? url_.password : url_.username) += "%40";
    }
    at_sign_seen_ = true;
    if (!password_token_seen_) {
      const std::size_t colon = text.find(':');
      percent_encode(url_.username, text.substr(0, colon), detail::userinfo_percent_encode_set);
      if (colon == std::string_view::npos) {
        return;
      }
      password_token_seen_ = true;
      text.remove_prefix(colon + 1);
    }
    percent_encode(url_.password, text, detail::userinfo_percent_encode_set);
  }

  // https://url.spec.whatwg.org/#host-state
  bool host_state() {
    // 2. A colon outside brackets ends the host; a port follows.
    if (c_ == ':' && !inside_brackets_) {
      if (buffer().empty()) {
        return fail("empty host");
      }
      if (!set_host(buffer())) {
        return false;
      }
      enter_authority(State::Port);
      return true;
    }
    // 3. The end of the host.
    if (is_authority_end(c_)) {
      const std::string_view host = buffer();
      --pointer_;
      if (special_ && host.empty()) {
        return fail("empty host");
      }
      if (!set_host(host)) {
        return false;
      }
      state_ = State::PathStart;
      return true;
    }
    // 4. Otherwise collect, keeping track of IPv6 brackets.
    if (host_end_ >= 0) {
      pointer_ = host_end_ - 1;
      return true;
    }
    std::ptrdiff_t i = pointer_;
    for (; i < size_; ++i) {
      const char c = input_[i];
      if (c == '[') {
        inside_brackets_ = true;
      } else if (c == ']') {
        inside_brackets_ = false;
      } else if ((c == ':' && !inside_brackets_) || ends().contains(c)) {
        break;
      }
    }
    pointer_ = i - 1;
    return true;
  }

  // https://url.spec.whatwg.org/#port-state
  bool port_state() {
    // 1. Collect digits.
    if (c_ != eof && is_ascii_digit(static_cast<char>(c_))) {
      pointer_ = run_end(pointer_ + 1, [](char c) { return !is_ascii_digit(c); }) - 1;
      return true;
    }
    // 2. The end of the port.
    if (is_authority_end(c_)) {
      if (const std::string_view digits = buffer(); !digits.empty() && !set_port(digits)) {
        return false;
      }
      state_ = State::PathStart;
      --pointer_;
      return true;
    }
    // 3. Anything else is not a port.
    return fail("invalid port number");
  }

  // https://url.spec.whatwg.org/#file-state
  bool file_state() {
    // 1-2. A file URL with an empty host.
    url_.scheme = "file";
    special_ = true;
    url_.host = EmptyHost{};
    // 3. A slash starts the host or the path.
    if (c_ == '/' || c_ == '\\') {
      state_ = State::FileSlash;
      return true;
    }
    // 4. Relative to a file base.
    if (base_ != nullptr && base_->scheme == "file") {
      url_.host = base_->host;
      url_.path = base_->path;
      url_.query = base_->query;
      if (c_ == '?') {
        url_.query = std::string();
        state_ = State::Query;
      } else if (c_ == '#') {
        url_.fragment = std::string();
        state_ = State::Fragment;
      } else if (c_ != eof) {
        url_.query.reset();
        if (!starts_with_windows_drive_letter(from_pointer())) {
          shorten_path();
        } else {
          segments().clear();
        }
        state_ = State::Path;
        --pointer_;
      }
      return true;
    }
    // 5. Otherwise the input is the path.
    state_ = State::Path;
    --pointer_;
    return true;
  }

  // https://url.spec.whatwg.org/#file-slash-state
  bool file_slash_state() {
    // 1. A second slash starts the host.
    if (c_ == '/' || c_ == '\\') {
      enter_authority(State::FileHost);
      return true;
    }
    // 2. Otherwise the host, and a drive letter, come from a file base.
    if (base_ != nullptr && base_->scheme == "file") {
      url_.host = base_->host;
      const auto* base_path = std::get_if<std::vector<std::string>>(&base_->path);
      if (!starts_with_windows_drive_letter(from_pointer()) && base_path != nullptr &&
          !base_path->empty() && is_normalized_windows_drive_letter(base_path->front())) {
        segments().push_back(base_path->front());
      }
    }
    state_ = State::Path;
    --pointer_;
    return true;
  }

  // https://url.spec.whatwg.org/#file-host-state
  bool file_host_state() {
    if (c_ == eof || file_host_ends.contains(static_cast<char>(c_))) {
      const std::string_view host = buffer();
      --pointer_;
      if (is_windows_drive_letter(host)) {
        // A drive letter is not a host: it starts the path's first segment.
        path_prefix_ = host;
        state_ = State::Path;
      } else if (host.empty()) {
        url_.host = EmptyHost{};
        state_ = State::PathStart;
      } else {
        if (!set_host(host)) {
          return false;
        }
        if (const auto* domain = std::get_if<Domain>(&*url_.host);
            domain != nullptr && domain->text == "localhost") {
          url_.host = EmptyHost{};
        }
        state_ = State::PathStart;
      }
      return true;
    }
    pointer_ = run_end(pointer_ + 1, [](char c) { return file_host_ends.contains(c); }) - 1;
    return true;
  }

  // https://url.spec.whatwg.org/#path-start-state
  bool path_start_state() {
    if (special_) {
      state_ = State::Path;
      if (c_ != '/' && c_ != '\\') {
        --pointer_;
      }
    } else if (c_ == '?') {
      url_.query = std::string();
      state_ = State::Query;
    } else if (c_ == '#') {
      url_.fragment = std::string();
      state_ = State::Fragment;
    } else if (c_ != eof) {
      state_ = State::Path;
      if (c_ != '/') {
        --pointer_;
      }
    }
    return true;
  }

  // https://url.spec.whatwg.org/#path-state
  // Segment by segment: each one's bytes, percent-encoded, up to the
  // delimiter that ends it, which is then handled as the standard says; after
  // a slash the state stays the same, so the next segment follows here.
  bool path_state() {
    std::vector<std::string>& path = segments();
    if (path.capacity() == 0) {
      path.reserve(4);
    }
    const ByteSet& stops = special_ ? special_path_stops : path_stops;
    for (;;) {
      std::string& segment = path.emplace_back(path_prefix_);
      path_prefix_ = {};
      auto i = static_cast<std::size_t>(pointer_);
      std::size_t run = i;
      for (; i < input_.size(); ++i) {
        const char c = input_[i];
        if (!stops.contains(c)) {
          continue;
        }
        if (c == '/' || c == '?' || c == '#' || c == '\\') {
          break;
        }
        segment.append(input_.data() + run, i - run);
        detail::append_percent_encoded(segment, c);
        run = i + 1;
      }
      segment.append(input_.data() + run, i - run);
      pointer_ = static_cast<std::ptrdiff_t>(i);
      c_ = i < input_.size() ? static_cast<unsigned char>(input_[i]) : eof;

      // 1. The end of a segment. It was added to the path already, so
      //    segments that are not kept come out again.
      const bool slash = c_ == '/' || (special_ && c_ == '\\');
      if (is_double_dot_segment(segment)) {
        path.pop_back();
        shorten_path();
        if (!slash) {
          path.emplace_back();
        }
      } else if (is_single_dot_segment(segment)) {
        path.pop_back();
        if (!slash) {
          path.emplace_back();
        }
      } else if (path.size() == 1 && is_windows_drive_letter(segment) && url_.scheme == "file") {
        segment[1] = ':';
      }
      if (!slash) {
        break;
      }
      ++pointer_;
    }
    if (c_ == '?') {
      url_.query = std::string();
      state_ = State::Query;
    } else if (c_ == '#') {
      url_.fragment = std::string();
      state_ = State::Fragment;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
  bool opaque_path_state() {
    auto& path = std::get<std::string>(url_.path);
    if (c_ == '?') {
      url_.query = std::string();
      state_ = State::Query;
      return true;
    }
    if (c_ == '#') {
      url_.fragment = std::string();
      state_ = State::Fragment;
      return true;
    }
    if (c_ == eof) {
      return true;
    }
    auto i = static_cast<std::size_t>(pointer_);
    std::size_t run = i;
    for (; i < input_.size(); ++i) {
      const char c = input_[i];
      if (!opaque_path_stops.contains(c)) {
        continue;
      }
      if (c == '?' || c == '#') {
        break;
      }
      path.append(input_.data() + run, i - run);
      run = i + 1;
      if (c == ' ') {
        // A space before a query or fragment would be trimmed when the URL
        // is parsed again, so it is encoded there.
        const char next = i + 1 < input_.size() ? input_[i + 1] : '\0';
        path += next == '?' || next == '#' ? "%20" : " ";
      } else {
        detail::append_percent_encoded(path, c);
      }
    }
    path.append(input_.data() + run, i - run);
    pointer_ = static_cast<std::ptrdiff_t>(i) - 1;
    return true;
  }

  // https://url.spec.whatwg.org/#query-state
  // The encoding is always UTF-8, so the query is percent-encoded as it is
  // read instead of through a buffer.
  bool query_state() {
    if (c_ == '#') {
      url_.fragment = std::string();
      state_ = State::Fragment;
    } else if (c_ != eof) {
      const auto start = static_cast<std::size_t>(pointer_);
      const std::size_t end = std::min(input_.find('#', start), input_.size());
      percent_encode(*url_.query, input_.substr(start, end - start),
                     special_ ? detail::special_query_percent_encode_set
                              : detail::query_percent_encode_set);
      pointer_ = static_cast<std::ptrdiff_t>(end) - 1;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#fragment-state
  bool fragment_state() {
    if (c_ != eof) {
      percent_encode(*url_.fragment, input_.substr(static_cast<std::size_t>(pointer_)),
                     detail::fragment_percent_encode_set);
      pointer_ = size_ - 1;
    }
    return true;
  }

  // The port from its ASCII digits, none when it is the scheme's default.
  bool set_port(std::string_view digits) {
    std::uint32_t port = 0;
    for (const char digit : digits) {
      port = port * 10 + static_cast<std::uint32_t>(digit - '0');
      if (port > 65535) {
        return fail("invalid port number");
      }
    }
    if (default_port(url_.scheme) == port) {
      url_.port.reset();
    } else {
      url_.port = static_cast<std::uint16_t>(port);
    }
    return true;
  }

  bool set_host(std::string_view text) {
    return detail::parse_host_into(text, special_, url_.host, error_);
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // https://url.spec.whatwg.org/#shorten-a-urls-path
  void shorten_path() {
    std::vector<std::string>& path = segments();
    if (url_.scheme == "file" && path.size() == 1 &&
        is_normalized_windows_drive_letter(path.front())) {
      return;
    }
    if (!path.empty()) {
      path.pop_back();
    }
  }

  std::vector<std::string>& segments() { return std::get<std::vector<std::string>>(url_.path); }

  // Moves to `state`, whose buffer starts after the current code point.
  void enter_authority(State state) {
    state_ = state;
    buffer_start_ = pointer_ + 1;
  }

  // The buffer of the authority, host, port and file host states.
  [[nodiscard]] std::string_view buffer() const {
    return input_.substr(static_cast<std::size_t>(buffer_start_),
                         static_cast<std::size_t>(pointer_ - buffer_start_));
  }

  // What ends an authority, a host or a port.
  [[nodiscard]] const ByteSet& ends() const {
    return special_ ? special_authority_ends : authority_ends;
  }
  [[nodiscard]] bool is_authority_end(int c) const {
    return c == eof || ends().contains(static_cast<char>(c));
  }

  // The first position from `from` on whose byte satisfies `stop`, or the
  // input's size.
  template <class Stop> [[nodiscard]] std::ptrdiff_t run_end(std::ptrdiff_t from, Stop stop) const {
    while (from < size_ && !stop(input_[from])) {
      ++from;
    }
    return from;
  }

  // The input after the current code point.
  [[nodiscard]] std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? input_.substr(next) : std::string_view();
  }

  // The input from the current code point on.
  [[nodiscard]] std::string_view from_pointer() const {
    const auto at = static_cast<std::size_t>(pointer_);
    return at < input_.size() ? input_.substr(at) : std::string_view();
  }

  bool fail(std::string_view error) {
    error_ = error;
    return false;
  }

  std::string_view input_;
  std::ptrdiff_t size_;
  const Url* base_;
  Url& url_;
  State state_ = State::SchemeStart;
  std::ptrdiff_t pointer_ = 0;
  int c_ = eof;
  std::ptrdiff_t buffer_start_ = 0;
  // Whether the authority after its last "@" holds a ":" or "["; if not,
  // where the host ends.
  bool host_may_have_port_ = false;
  std::ptrdiff_t host_end_ = -1;
  // A Windows drive letter that the file host state hands to the path.
  std::string_view path_prefix_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::string error_;
};

} // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  std::string storage;
  const std::string_view prepared = prepare_input(input, storage);
  // The URL is built where it is returned, never moved.
  std::expected<Url, std::string> result;
  BasicParser parser(prepared, base, *result);
  if (!parser.run()) {
    result = std::unexpected(std::move(parser.error()));
  }
  return result;
}

} // namespace platform::url
