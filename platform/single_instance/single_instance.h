// One running instance per user: a later launch hands its command line to the
// running one over a Unix-domain socket and ends. This header is the part
// that a launcher needs before it loads anything else: the message, the
// socket's place, and the decision between handing off and listening.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::single_instance {

// The name under which a launcher passes the listening socket on.
inline constexpr std::string_view passed_socket_name = "single-instance";

// A later launch's message is dropped whole when it is longer than this.
inline constexpr std::size_t max_message_bytes = std::size_t{1} << 20;

// What a later launch hands over.
struct Launch {
  std::string working_directory;      // empty when it could not be read
  std::vector<std::string> arguments; // the program's path first
  friend bool operator==(const Launch&, const Launch&) = default;
};

// The message: the working directory, two NUL bytes, then the arguments
// joined by one NUL byte each. Bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string encode(std::string_view working_directory,
                                 std::span<const std::string> arguments);

// Reads a message back. Fails when it is not UTF-8. Without a double NUL the
// working directory is empty and there is one empty argument.
[[nodiscard]] std::expected<Launch, std::string> decode(std::string_view message);

// The message of this process: its working directory and `arguments`; when
// that would be longer than the cap, the program's path alone.
[[nodiscard]] std::string this_launch(std::span<const std::string> arguments);

// What the socket's place depends on.
struct PlaceInputs {
  std::optional<std::string> runtime_directory; // $XDG_RUNTIME_DIR
  std::filesystem::path temp_directory;         // $TMPDIR, else /tmp
  uid_t user = 0;
};

[[nodiscard]] PlaceInputs this_user();

// "{identifier}_si.sock" with every "." and "-" of the identifier as "_".
[[nodiscard]] std::string socket_name(std::string_view identifier);

// The socket in a place of the user's own: the runtime directory when it is
// an absolute path to a directory that the user owns and nobody else may
// enter, else "{temp}/{identifier}-{uid}", made with mode 0700 when missing
// and checked the same way. Fails when neither place is safe.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
socket_path(std::string_view identifier, const PlaceInputs& inputs);

// A listening socket bound at a path. At its end the socket file is removed.
class Listener {
public:
  Listener(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Lets the next program that this process runs with exec() take the socket
  // over (take_passed), in the manner of socket activation: the socket
  // becomes descriptor 3 and LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES say
  // so. The socket file stays.
  [[nodiscard]] std::expected<void, std::string> pass_on(std::string_view name) &&;

private:
  void close_and_remove();
  int fd_ = -1;
  std::filesystem::path path_;
};

// The listener that the program before this one in this process passed on
// under `name` for `path`, if any. The variables are cleared, so that child
// processes see none of it.
[[nodiscard]] std::optional<Listener> take_passed(std::string_view name,
                                                  const std::filesystem::path& path);

// The later launch has handed its message over: the process ends.
struct HandedOff {};
// No single-instance guard for this run (a socket of another user, a socket
// that answers neither way, an unusable place).
struct Unguarded {
  std::string reason;
};
using Decision = std::variant<HandedOff, Listener, Unguarded>;

// Hands `message` to the instance listening at `path`, or becomes that
// instance: a socket file that nobody answers on is removed and a new
// listener bound in its place. A lock file beside the socket makes the
// decision one launch at a time. Never connects to a socket file that
// another user owns.
[[nodiscard]] Decision decide(const std::filesystem::path& path, std::string_view message);

} // namespace platform::single_instance
