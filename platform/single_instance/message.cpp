/*
 * Packs a launch into one byte string and unpacks it. The message is the working directory, two
 * NUL bytes, then the arguments joined by single NULs, each part passed through text::to_utf8.
 * this_launch builds the message for the current process and drops all but the first argument when
 * the message would exceed max_message_bytes.
 */
#include "platform/single_instance/single_instance.h"
#include "platform/text/utf8.h"

#include <unistd.h>

#include <climits>

namespace platform::single_instance {

std::string encode(std::string_view working_directory, std::span<const std::string> arguments) {
  std::string message = text::to_utf8(working_directory);
  message.append(2, '\0');
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) {
      message.push_back('\0');
    }
    message += text::to_utf8(arguments[i]);
  }
  return message;
}

std::expected<Launch, std::string> decode(std::string_view message) {
  if (!text::is_utf8(message)) {
    return std::unexpected("the message isn't UTF-8");
  }
  Launch launch;
  // A message with no double NUL decodes to an empty working directory and a single empty
  // argument.
  const auto separator = message.find(std::string_view("\0\0", 2));
  if (separator == std::string_view::npos) {
    launch.arguments.emplace_back();
    return launch;
  }
  launch.working_directory = message.substr(0, separator);
  std::string_view rest = message.substr(separator + 2);
  // Splits at each NUL after the separator; an empty argument between two NULs comes back as an
  // empty string.
  for (;;) {
    const auto end = rest.find('\0');
    launch.arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  return launch;
}

std::string this_launch(std::span<const std::string> arguments) {
  std::string directory(PATH_MAX, '\0');
  if (::getcwd(directory.data(), directory.size()) == nullptr) {
    directory.clear();
  } else {
    // getcwd wrote a NUL-terminated path into the PATH_MAX buffer, so the string is cut at that
    // NUL; if getcwd fails, the directory is sent empty.
    directory.resize(directory.find('\0'));
  }
  std::string message = encode(directory, arguments);
  // The running instance would drop it whole; the program's path alone
  // still brings it forward.
  if (message.size() > max_message_bytes && !arguments.empty()) {
    message = encode(directory, arguments.first(1));
  }
  return message;
}

} // namespace platform::single_instance
