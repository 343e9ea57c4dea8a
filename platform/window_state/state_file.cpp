/*
 * Converts a map of labelled window states to and from JSON text, and reads and writes that text
 * as a file. Parsing goes through parse_without_duplicates, then read_state for each top-level
 * member; read_state checks every field's type and range with size_member, position_member and
 * flag_member. Any failure at any step makes the whole result empty. serialize_states writes the
 * ten fields of each state in one fixed order. write_states serializes first, writes a temporary
 * file with write_all (which ends with fsync), renames it over the target, then flushes the
 * directory.
 */
#include "platform/window_state/state_file.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace platform::window_state {

namespace {

using nlohmann::json;

// Spaces per nesting level, passed to dump.
constexpr int indent = 2;

// Only unsigned JSON integers count, so a negative number, a float or a string reads as absent.
// For example, 4294967296 is one past the uint32 maximum and gives nullopt.
std::optional<std::uint32_t> size_member(const json& state, const char* name) {
  const auto found = state.find(name);
  if (found == state.end() || !found->is_number_unsigned()) {
    return std::nullopt;
  }
  const auto value = found->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The JSON parser stores a non-negative integer as unsigned and a negative one as signed, so both
// kinds are range-checked. For example, -5 gives -5 and 3000000000 gives nullopt. Floats are
// neither kind and are refused.
std::optional<std::int32_t> position_member(const json& state, const char* name) {
  const auto found = state.find(name);
  if (found == state.end()) {
    return std::nullopt;
  }
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }
  return std::nullopt;
}

// Only true or false count; 0, 1 and "true" are refused.
std::optional<bool> flag_member(const json& state, const char* name) {
  const auto found = state.find(name);
  if (found == state.end() || !found->is_boolean()) {
    return std::nullopt;
  }
  return found->get<bool>();
}

// All ten fields must be present and valid, and any other members are ignored.
std::optional<WindowState> read_state(const json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const auto width = size_member(value, "width");
  const auto height = size_member(value, "height");
  const auto x = position_member(value, "x");
  const auto y = position_member(value, "y");
  const auto prev_x = position_member(value, "prev_x");
  const auto prev_y = position_member(value, "prev_y");
  const auto maximized = flag_member(value, "maximized");
  const auto visible = flag_member(value, "visible");
  const auto decorated = flag_member(value, "decorated");
  const auto fullscreen = flag_member(value, "fullscreen");
  if (!width || !height || !x || !y || !prev_x || !prev_y || !maximized || !visible || !decorated ||
      !fullscreen) {
    return std::nullopt;
  }
  return WindowState{*width,  *height,    *x,       *y,         *prev_x,
                     *prev_y, *maximized, *visible, *decorated, *fullscreen};
}

// Parses JSON, refusing a document in which an object names a member twice:
// which of the two was meant can't be known.
std::optional<json> parse_without_duplicates(std::string_view text) {
  // Holds one set of seen keys for each object still open, nested like the objects, so the same
  // key in sibling or nested objects is allowed.
  std::vector<std::set<std::string, std::less<>>> open_objects;
  bool duplicate = false;
  // Always returns true, so nothing is dropped from the result; the callback only records
  // duplicates.
  const json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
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
      if (!open_objects.empty() && parsed.is_string() &&
          !open_objects.back().insert(parsed.get<std::string>()).second) {
        duplicate = true;
      }
      break;
    default:
      break;
    }
    return true;
  };
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  json document = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (document.is_discarded() || duplicate) {
    return std::nullopt;
  }
  return document;
}

// Reads errno, so it must be called straight after the failed call, before anything else can
// change errno.
std::string system_error(std::string_view what, const std::filesystem::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Writes all of `text` to `fd` and flushes it to the disk.
std::expected<void, std::string> write_all(int fd, std::string_view text,
                                           const std::filesystem::path& path) {
  while (!text.empty()) {
    // write may take fewer bytes than asked; the loop goes on from where it stopped and retries
    // after EINTR.
    const auto written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(system_error("couldn't write", path));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // The data must be on the disk before the rename makes it the live file.
  if (::fsync(fd) != 0) {
    return std::unexpected(system_error("couldn't flush", path));
  }
  return {};
}

} // namespace

WindowStates parse_states(std::string_view text) {
  const auto document = parse_without_duplicates(text);
  // The top level must be an object that maps labels to states.
  if (!document || !document->is_object()) {
    return {};
  }
  WindowStates states;
  for (const auto& [label, value] : document->items()) {
    auto state = read_state(value);
    if (!state) {
      // One bad state discards every state, not just that one.
      return {};
    }
    states.emplace(label, *state);
  }
  return states;
}

std::string serialize_states(const WindowStates& states) {
  // Ordered, so each state's members keep the file's order.
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto& [label, state] : states) {
    auto& value = document[label];
    value["width"] = state.width;
    value["height"] = state.height;
    value["x"] = state.x;
    value["y"] = state.y;
    value["prev_x"] = state.prev_x;
    value["prev_y"] = state.prev_y;
    value["maximized"] = state.maximized;
    value["visible"] = state.visible;
    value["decorated"] = state.decorated;
    value["fullscreen"] = state.fullscreen;
  }
  // Non-ASCII labels stay as UTF-8, and invalid UTF-8 in a label becomes U+FFFD instead of
  // throwing.
  return document.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

WindowStates read_states(const std::filesystem::path& file) {
  // Binary mode reads the bytes unchanged.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return {};
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Failing partway through differs from reaching the end, and reads as no states.
  if (!in.good() && !in.eof()) {
    return {};
  }
  return parse_states(text.str());
}

std::expected<void, std::string> write_states(const std::filesystem::path& file,
                                              const WindowStates& states) {
  // A bare name such as "state.json" has no parent, so the current directory holds both files.
  const auto directory = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    return std::unexpected("couldn't create " + directory.string() + ": " + error.message());
  }
  const std::string text = serialize_states(states);
  // mkostemp replaces the six X's with unique characters. Creating the temporary file beside the
  // target keeps the rename on one file system.
  std::string temporary = (directory / (file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(system_error("couldn't create a file in", directory));
  }
  auto written = write_all(fd, text, temporary);
  // A close error is recorded only when writing succeeded, so the first error is the one reported.
  if (::close(fd) != 0 && written) {
    written = std::unexpected(system_error("couldn't close", temporary));
  }
  // The rename happens only after a full, flushed and closed write.
  if (written && ::rename(temporary.c_str(), file.c_str()) != 0) {
    written = std::unexpected(system_error("couldn't replace", file));
  }
  // On any failure the temporary file is removed and the old file is left as it was.
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // The rename itself reaches the disk with the directory.
  if (const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  // A failed directory open or flush is ignored; the file has already been replaced.
  return {};
}

} // namespace platform::window_state
