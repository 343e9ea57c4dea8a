/*
 * Decides at launch whether this process becomes the single running instance or hands its message
 * to the one already running, through a Unix-domain socket at a given path. decide takes an
 * exclusive lock on a ".lock" file beside the socket. It then either connects and writes the
 * message (HandedOff), takes over the path and listens (Listener), or gives up guarding with a
 * reason (Unguarded). A Listener owns the listening descriptor and unlinks the socket file, under
 * the same lock, when it closes. pass_on and take_passed carry the listener across exec in
 * descriptor 3, using the LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES variables.
 */
#include "platform/single_instance/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform::single_instance {

namespace {

// Long enough for a running instance that is still starting up to accept.
constexpr int send_timeout_seconds = 30;
// The first descriptor after standard input, output and error, which is where the LISTEN_FDS
// convention places passed sockets.
constexpr int passed_fd = 3;

std::string error_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Holds the lock file beside the socket for as long as it lives; without a
// lock file the decision goes ahead unlocked.
class DecisionLock {
public:
  explicit DecisionLock(const std::filesystem::path& socket) {
    const auto path = socket.string() + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      // Blocks until any other launch releases the lock. The call is retried only when a signal
      // interrupts the wait; any other error leaves the lock unheld.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DecisionLock() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  DecisionLock(const DecisionLock&) = delete;
  DecisionLock& operator=(const DecisionLock&) = delete;

private:
  int fd_ = -1;
};

class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Gives up ownership so the destructor closes nothing; the socket then belongs to a Listener.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(),
              std::min(path.native().size(), sizeof(address.sun_path) - 1));
  return address;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a peer that has closed produce an error return instead of SIGPIPE. A
    // short write resumes where it stopped, and a send timeout ends the loop as a failure.
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

Decision listen_at(const std::filesystem::path& path) {
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return Unguarded{error_text("couldn't make a socket")};
  }
  const auto address = address_of(path);
  // The directory is the user's own; the file is too.
  const mode_t previous = ::umask(077);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  ::umask(previous);
  if (bound != 0) {
    return Unguarded{error_text("couldn't bind " + path.string())};
  }
  // The file that bind created is unlinked so that a failed listen leaves nothing behind.
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    ::unlink(path.c_str());
    return Unguarded{error_text("couldn't listen on " + path.string())};
  }
  return Listener(fd.release(), path);
}

// A missing or empty variable, or one with trailing characters such as "12x", gives nullopt.
std::optional<long> number_in(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != 0) {
    return std::nullopt;
  }
  return value;
}

} // namespace

Listener::~Listener() {
  close_and_remove();
}

// The moved-from listener is left holding -1, so its destructor neither closes nor unlinks
// anything.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close_and_remove();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Returns at once for a moved-from or passed-on listener, so only the owner of an open descriptor
// removes the file.
void Listener::close_and_remove() {
  if (fd_ < 0) {
    return;
  }
  // Under the lock, so that a launch deciding now sees either this socket
  // answering or no file at all.
  const DecisionLock lock(path_);
  ::unlink(path_.c_str());
  ::close(std::exchange(fd_, -1));
}

// fd_ becomes -1 only on success. The destructor then leaves the socket file in place for whoever
// receives descriptor 3; on failure the listener still owns its descriptor.
std::expected<void, std::string> Listener::pass_on(std::string_view name) && {
  // The copy that dup2 makes lacks FD_CLOEXEC. When the socket already sits at 3, the flag is
  // cleared directly so that the socket survives exec.
  if (fd_ != passed_fd) {
    if (::dup2(fd_, passed_fd) < 0) {
      return std::unexpected(error_text("couldn't hand the socket on"));
    }
    ::close(fd_);
  } else if (::fcntl(passed_fd, F_SETFD, 0) != 0) {
    return std::unexpected(error_text("couldn't hand the socket on"));
  }
  fd_ = -1;
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDNAMES", std::string(name).c_str(), 1);
  return {};
}

std::optional<Listener> take_passed(std::string_view name, const std::filesystem::path& path) {
  const char* names = std::getenv("LISTEN_FDNAMES");
  if (names == nullptr || name != names) {
    return std::nullopt;
  }
  const auto count = number_in("LISTEN_FDS");
  const auto pid = number_in("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDNAMES");
  // The variables are cleared before this check so that no child inherits them. A count other than
  // one, or a pid of another process, rejects the descriptor.
  if (count != 1 || pid != ::getpid()) {
    return std::nullopt;
  }
  // Only a listening socket bound at `path` is taken.
  int listening = 0;
  socklen_t length = sizeof(listening);
  if (::getsockopt(passed_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
      listening == 0) {
    return std::nullopt;
  }
  sockaddr_un address{};
  socklen_t address_length = sizeof(address);
  // sun_path need not be NUL-terminated when it is full, so its length is bounded by the field's
  // size.
  if (::getsockname(passed_fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0 ||
      address.sun_family != AF_UNIX ||
      std::string_view(address.sun_path, ::strnlen(address.sun_path, sizeof(address.sun_path))) !=
          path.native()) {
    return std::nullopt;
  }
  (void)::fcntl(passed_fd, F_SETFD, FD_CLOEXEC);
  return Listener(passed_fd, path);
}

Decision decide(const std::filesystem::path& path, std::string_view message) {
  const DecisionLock lock(path);
  struct stat status {};
  // An existing file must belong to this effective user and be a socket; otherwise the launch runs
  // unguarded and leaves the file untouched.
  if (::lstat(path.c_str(), &status) == 0) {
    if (status.st_uid != ::geteuid()) {
      return Unguarded{path.string() + " belongs to another user"};
    }
    if (!S_ISSOCK(status.st_mode)) {
      return Unguarded{path.string() + " isn't a socket"};
    }
  }
  Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    return Unguarded{error_text("couldn't make a socket")};
  }
  const auto address = address_of(path);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    const timeval timeout{.tv_sec = send_timeout_seconds, .tv_usec = 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (!write_all(fd.get(), message)) {
      return Unguarded{error_text("couldn't hand over to " + path.string())};
    }
    return HandedOff{};
  }
  // ENOENT means there is no file, and ECONNREFUSED means a socket file with no listener; any
  // other failure runs unguarded.
  if (errno != ENOENT && errno != ECONNREFUSED) {
    return Unguarded{error_text("couldn't connect to " + path.string())};
  }
  // Nobody answers: the file, if any, is left from an instance that is gone.
  (void)::unlink(path.c_str());
  return listen_at(path);
}

} // namespace platform::single_instance
