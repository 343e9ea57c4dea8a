// The messages between a page's relay and the command channel. A call is
// "{id}\n{command as a JSON string}\n{arguments as JSON}"; the id comes first
// and apart, so that even a call whose rest cannot be read is answered.
#pragma once

#include "platform/webview/command.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::webview::detail {

// Bounds on what a page may send: far above what any command needs, and low
// enough that reading a call never costs the other windows anything.
inline constexpr std::size_t max_message_bytes = std::size_t{1} << 20;
inline constexpr std::size_t max_command_bytes = 128;
// nlohmann/json recurses on nesting, so deep input would end the program.
inline constexpr std::size_t max_json_depth = 128;

// The page's own number for a call; 0 names none (the relay's own calls).
using CallId = std::uint64_t;

struct CallMessage {
  CallId id = 0;
  std::string command;
  nlohmann::json arguments; // an object
};

// Why a call could not be read, with its id when the message named one.
struct Unreadable {
  std::optional<CallId> id;
  std::string error;
};

inline constexpr std::string_view too_large = "the request is larger than 1 MiB";

[[nodiscard]] std::expected<CallMessage, Unreadable> read_call(std::string_view message);

// JSON from a page: refused when it nests deeper than `max_json_depth`;
// lone surrogates, which JavaScript's JSON writer escapes and JSON readers
// refuse, become U+FFFD like any other text that is not UTF-8.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_page_json(std::string_view text);

// The answer to the call `id` (null when it named none), as the relay hands it
// to the page: {"id":…,"ok":true,"value":…} or {"id":…,"ok":false,"error":…}.
[[nodiscard]] std::string answer_text(std::optional<CallId> id, const Answer& answer);

// "an object", "a string", …: for error texts.
[[nodiscard]] std::string described(const nlohmann::json& value);

} // namespace platform::webview::detail
