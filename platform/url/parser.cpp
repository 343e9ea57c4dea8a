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
#include "platform/url/url.h"

#include <algorithm>
#include <cstddef>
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
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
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

// Removes leading and trailing C0 control or space, then every ASCII tab or
// newline, and replaces ill-formed UTF-8 so that the input is a scalar value
// string. Returns a view of `input`, or of `storage` when it had to change.
std::string_view prepare_input(std::string_view input, std::string& storage) {
  const bool is_ascii =
      std::ranges::all_of(input, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!is_ascii && !platform::text::is_utf8(input)) {
    storage = platform::text::to_utf8(input);
    input = storage;
  }
  while (!input.empty() && detail::is_c0_control_or_space(input.front())) {
    input.remove_prefix(1);
  }
  while (!input.empty() && detail::is_c0_control_or_space(input.back())) {
    input.remove_suffix(1);
  }
  if (std::ranges::any_of(input, detail::is_ascii_tab_or_newline)) {
    std::string stripped;
    stripped.reserve(input.size());
    std::ranges::copy_if(input, std::back_inserter(stripped),
                         [](char c) { return !detail::is_ascii_tab_or_newline(c); });
    storage = std::move(stripped);
    return storage;
  }
  return input;
}

class BasicParser {
public:
  BasicParser(std::string_view input, const Url* base) : input_(input), base_(base) {}

  std::expected<Url, std::string> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    for (;; ++pointer_) {
      c_ = pointer_ < size ? static_cast<unsigned char>(input_[pointer_]) : eof;
      if (!step()) {
        return std::unexpected(std::move(error_));
      }
      if (pointer_ >= size) {
        return std::move(url_);
      }
    }
  }

private:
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
      buffer_ += ascii_lowercase(static_cast<char>(c_));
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
    if (c_ != eof &&
        (is_ascii_alphanumeric(static_cast<char>(c_)) || c_ == '+' || c_ == '-' || c_ == '.')) {
      buffer_ += ascii_lowercase(static_cast<char>(c_));
      return true;
    }
    // 2. A colon ends the scheme.
    if (c_ == ':') {
      url_.scheme = std::move(buffer_);
      buffer_.clear();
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
    buffer_.clear();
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
      state_ = State::Authority;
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
      state_ = State::Authority;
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
      state_ = State::Authority;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#authority-state
  bool authority_state() {
    // 1. An "@" ends the credentials collected so far.
    if (c_ == '@') {
      if (at_sign_seen_) {
        buffer_.insert(0, "%40");
      }
      at_sign_seen_ = true;
      for (const char code_point : buffer_) {
        if (code_point == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        percent_encode(password_token_seen_ ? url_.password : url_.username, code_point,
                       detail::userinfo_percent_encode_set);
      }
      buffer_.clear();
      return true;
    }
    // 2. The end of the authority: go back and parse the host.
    if (c_ == eof || c_ == '/' || c_ == '?' || c_ == '#' || (special_ && c_ == '\\')) {
      if (at_sign_seen_ && buffer_.empty()) {
        return fail("empty host");
      }
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
      return true;
    }
    // 3. Otherwise collect.
    buffer_ += static_cast<char>(c_);
    return true;
  }

  // https://url.spec.whatwg.org/#host-state
  bool host_state() {
    // 2. A colon outside brackets ends the host; a port follows.
    if (c_ == ':' && !inside_brackets_) {
      if (buffer_.empty()) {
        return fail("empty host");
      }
      if (!set_host(buffer_)) {
        return false;
      }
      buffer_.clear();
      state_ = State::Port;
      return true;
    }
    // 3. The end of the host.
    if (c_ == eof || c_ == '/' || c_ == '?' || c_ == '#' || (special_ && c_ == '\\')) {
      --pointer_;
      if (special_ && buffer_.empty()) {
        return fail("empty host");
      }
      if (!set_host(buffer_)) {
        return false;
      }
      buffer_.clear();
      state_ = State::PathStart;
      return true;
    }
    // 4. Otherwise collect, keeping track of IPv6 brackets.
    if (c_ == '[') {
      inside_brackets_ = true;
    } else if (c_ == ']') {
      inside_brackets_ = false;
    }
    buffer_ += static_cast<char>(c_);
    return true;
  }

  // https://url.spec.whatwg.org/#port-state
  bool port_state() {
    // 1. Collect digits.
    if (c_ != eof && is_ascii_digit(static_cast<char>(c_))) {
      buffer_ += static_cast<char>(c_);
      return true;
    }
    // 2. The end of the port.
    if (c_ == eof || c_ == '/' || c_ == '?' || c_ == '#' || (special_ && c_ == '\\')) {
      if (!buffer_.empty()) {
        std::uint32_t port = 0;
        for (const char digit : buffer_) {
          port = port * 10 + static_cast<std::uint32_t>(digit - '0');
          if (port > 65535) {
            return fail("invalid port number");
          }
        }
        const std::optional<std::uint16_t> default_for_scheme = default_port(url_.scheme);
        if (default_for_scheme == port) {
          url_.port.reset();
        } else {
          url_.port = static_cast<std::uint16_t>(port);
        }
        buffer_.clear();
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
      state_ = State::FileHost;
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
    if (c_ == eof || c_ == '/' || c_ == '\\' || c_ == '?' || c_ == '#') {
      --pointer_;
      if (is_windows_drive_letter(buffer_)) {
        // A drive letter is not a host: the buffer becomes the path's start.
        state_ = State::Path;
      } else if (buffer_.empty()) {
        url_.host = EmptyHost{};
        state_ = State::PathStart;
      } else {
        if (!set_host(buffer_)) {
          return false;
        }
        if (const auto* domain = std::get_if<Domain>(&*url_.host);
            domain != nullptr && domain->text == "localhost") {
          url_.host = EmptyHost{};
        }
        buffer_.clear();
        state_ = State::PathStart;
      }
      return true;
    }
    buffer_ += static_cast<char>(c_);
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
  bool path_state() {
    const bool slash = c_ == '/' || (special_ && c_ == '\\');
    // 1. The end of a segment.
    if (c_ == eof || slash || c_ == '?' || c_ == '#') {
      if (is_double_dot_segment(buffer_)) {
        shorten_path();
        if (!slash) {
          segments().emplace_back();
        }
      } else if (is_single_dot_segment(buffer_)) {
        if (!slash) {
          segments().emplace_back();
        }
      } else {
        if (url_.scheme == "file" && segments().empty() && is_windows_drive_letter(buffer_)) {
          buffer_[1] = ':';
        }
        segments().push_back(std::move(buffer_));
      }
      buffer_.clear();
      if (c_ == '?') {
        url_.query = std::string();
        state_ = State::Query;
      } else if (c_ == '#') {
        url_.fragment = std::string();
        state_ = State::Fragment;
      }
      return true;
    }
    // 2. Otherwise percent-encode into the segment.
    percent_encode(buffer_, static_cast<char>(c_), detail::path_percent_encode_set);
    return true;
  }

  // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
  bool opaque_path_state() {
    auto& path = std::get<std::string>(url_.path);
    if (c_ == '?') {
      url_.query = std::string();
      state_ = State::Query;
    } else if (c_ == '#') {
      url_.fragment = std::string();
      state_ = State::Fragment;
    } else if (c_ == ' ') {
      // A space before a query or fragment would be trimmed when the URL is
      // parsed again, so it is encoded there.
      const std::string_view rest = remaining();
      path += rest.starts_with('?') || rest.starts_with('#') ? "%20" : " ";
    } else if (c_ != eof) {
      percent_encode(path, static_cast<char>(c_), detail::c0_control_percent_encode_set);
    }
    return true;
  }

  // https://url.spec.whatwg.org/#query-state
  // The encoding is always UTF-8, so each code point is percent-encoded as
  // it arrives instead of through a buffer.
  bool query_state() {
    if (c_ == '#') {
      url_.fragment = std::string();
      state_ = State::Fragment;
    } else if (c_ != eof) {
      percent_encode(*url_.query, static_cast<char>(c_),
                     special_ ? detail::special_query_percent_encode_set
                              : detail::query_percent_encode_set);
    }
    return true;
  }

  // https://url.spec.whatwg.org/#fragment-state
  bool fragment_state() {
    if (c_ != eof) {
      percent_encode(*url_.fragment, static_cast<char>(c_), detail::fragment_percent_encode_set);
    }
    return true;
  }

  bool set_host(std::string_view text) {
    std::expected<Host, std::string> host =
        parse_host(text, special_ ? HostKind::Special : HostKind::Opaque);
    if (!host) {
      return fail(std::move(host.error()));
    }
    url_.host = std::move(*host);
    return true;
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

  bool fail(std::string error) {
    error_ = std::move(error);
    return false;
  }

  std::string_view input_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::ptrdiff_t pointer_ = 0;
  int c_ = eof;
  std::string buffer_;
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
  return BasicParser(prepare_input(input, storage), base).run();
}

} // namespace platform::url
