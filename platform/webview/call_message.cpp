/*
 * Reads page requests made of three newline-separated parts: a decimal call id, a JSON string
 * naming the command, and the JSON arguments. Answers are written back as one JSON object.
 * read_call reads the id first so that every later refusal can still name the call. Both JSON
 * parts pass through parse_page_json, which uses scan to limit nesting and to replace escapes of
 * lone surrogates before the parser sees the text.
 */
#include "platform/webview/detail/call_message.h"

#include <algorithm>
#include <charconv>

namespace platform::webview::detail {

namespace {

constexpr std::size_t max_id_digits = 16; // JavaScript counts exactly to 2^53

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The code unit of the escape "\uXXXX" at `text[at]`, if there is one.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
    return std::nullopt;
  }
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) {
      return std::nullopt;
    }
    unit = unit * 16 + static_cast<unsigned>(digit);
  }
  return unit;
}

bool is_high_surrogate(unsigned unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(unsigned unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Rewrites escapes of lone surrogates as "\ufffd" and measures the nesting
// on the way; a copy is made only when there is something to rewrite.
struct Scanned {
  std::size_t depth = 0;
  std::optional<std::string> rewritten;
};

// Tracks whether it is inside a string, so brackets and quotes there neither count toward depth
// nor end the string. depth is the deepest count of open brackets, so "[{},[1]]" gives 2. Closers
// that would take the count below zero are ignored.
Scanned scan(std::string_view text) {
  Scanned scanned;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        scanned.depth = std::max(scanned.depth, ++depth);
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      continue;
    }
    const auto unit = escaped_unit(text, i);
    if (!unit) {
      ++i; // an escape of one character, such as \" or \\.
      continue;
    }
    bool lone = is_low_surrogate(*unit);
    if (is_high_surrogate(*unit)) {
      const auto next = escaped_unit(text, i + 6);
      lone = !next || !is_low_surrogate(*next);
      if (!lone) {
        i += 11; // the pair stays as it is
        continue;
      }
    }
    if (lone) {
      if (!scanned.rewritten) {
        scanned.rewritten.emplace(text);
      }
      // The replacement is also six characters long, so positions in text stay valid in the copy.
      scanned.rewritten->replace(i, 6, "\\ufffd");
    }
    i += 5;
  }
  return scanned;
}

// Accepts 1 to 16 digits that from_chars consumes completely. Anything left after the number, as
// in "12a", refuses the id.
std::optional<CallId> read_id(std::string_view digits) {
  if (digits.empty() || digits.size() > max_id_digits) {
    return std::nullopt;
  }
  CallId id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return id;
}

} // namespace

std::string described(const nlohmann::json& value) {
  switch (value.type()) {
  case nlohmann::json::value_t::null:
    return "null";
  case nlohmann::json::value_t::object:
    return "an object";
  case nlohmann::json::value_t::array:
    return "an array";
  case nlohmann::json::value_t::boolean:
    return "a boolean";
  case nlohmann::json::value_t::string:
    return "a string";
  default:
    return value.is_number() ? "a number" : "an unknown value";
  }
}

// The depth check runs before parsing, so deeply nested input never reaches the parser. The parser
// runs with exceptions off, so invalid JSON comes back as a discarded value.
std::expected<nlohmann::json, std::string> parse_page_json(std::string_view text) {
  const Scanned scanned = scan(text);
  if (scanned.depth > max_json_depth) {
    return std::unexpected("it nests deeper than " + std::to_string(max_json_depth) + " levels");
  }
  auto parsed =
      nlohmann::json::parse(scanned.rewritten ? *scanned.rewritten : text, nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected("it is not JSON");
  }
  return parsed;
}

std::expected<CallMessage, Unreadable> read_call(std::string_view message) {
  const auto first_break = message.find('\n');
  // Passes at most one character more than max_id_digits, so read_id refuses an overlong id
  // instead of cutting it short. With no newline, the start of the whole message is read.
  const auto id = read_id(message.substr(0, std::min(first_break, max_id_digits + 1)));
  if (!id) {
    return std::unexpected(
        Unreadable{std::nullopt, "the request could not be read: it names no call"});
  }
  // The size limit is checked after the id so that the refusal can carry the id back to the page.
  if (message.size() > max_message_bytes) {
    return std::unexpected(Unreadable{id, std::string(too_large)});
  }
  const auto unreadable = [&](std::string why) {
    return std::unexpected(Unreadable{id, "the request could not be read: " + why});
  };
  const auto second_break = message.find('\n', first_break + 1);
  if (second_break == std::string_view::npos) {
    return unreadable("it has no arguments");
  }
  const auto name_text = message.substr(first_break + 1, second_break - first_break - 1);
  auto name = parse_page_json(name_text);
  // The command must be a JSON string no longer than max_command_bytes. A bare word such as open
  // is not JSON and is refused.
  if (!name || !name->is_string() ||
      name->get_ref<const std::string&>().size() > max_command_bytes) {
    return unreadable("its command is not a name");
  }
  CallMessage call{*id, name->get<std::string>(), nlohmann::json::object()};
  auto arguments = parse_page_json(message.substr(second_break + 1));
  if (!arguments) {
    return unreadable("its arguments are not readable: " + arguments.error());
  }
  // Null arguments keep the empty object set above. Arrays, numbers and other non-objects are
  // refused, with described naming what came.
  if (!arguments->is_null()) {
    if (!arguments->is_object()) {
      return std::unexpected(Unreadable{id, "the arguments of " + call.command +
                                                " must be an object, not " +
                                                described(*arguments)});
    }
    call.arguments = std::move(*arguments);
  }
  return call;
}

// An unknown id is written as JSON null. The answer holds value when ok is true and error when it
// is false.
std::string answer_text(std::optional<CallId> id, const Answer& answer) {
  nlohmann::json envelope{{"id", id ? nlohmann::json(*id) : nlohmann::json()},
                          {"ok", answer.has_value()}};
  if (answer) {
    envelope["value"] = *answer;
  } else {
    envelope["error"] = answer.error();
  }
  // Text from pages may hold broken UTF-8; it must not stop the answer.
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace platform::webview::detail
