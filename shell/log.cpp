// Depends on POSIX: open(2) with O_APPEND, write(2), mkdir(2).
#include "shell/log.h"

#include "shell/detail/log_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantorine::shell {
namespace detail {

std::string log_line(std::chrono::system_clock::time_point now, std::string_view tag,
                     std::string_view message) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = std::to_string(seconds > 0 ? seconds : 0);
  line += " [";
  line += tag;
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

} // namespace detail

namespace {

// Creates `directory` and its missing ancestors, rwxrwxrwx before the umask.
// Errors are left for the open that follows to notice.
void make_directories(const std::filesystem::path& directory) {
  if (::mkdir(directory.c_str(), 0777) == 0 || errno != ENOENT) {
    return;
  }
  const std::filesystem::path parent = directory.parent_path();
  if (parent.empty() || parent == directory) {
    return;
  }
  make_directories(parent);
  ::mkdir(directory.c_str(), 0777);
}

} // namespace

void append(const std::filesystem::path& path, std::string_view tag,
            std::string_view message) noexcept {
  try {
    const std::string line = detail::log_line(std::chrono::system_clock::now(), tag, message);
    if (path.has_parent_path()) {
      make_directories(path.parent_path());
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      return;
    }
    // One write for the whole line: with O_APPEND the kernel places it at the
    // end of the file in one piece, whatever other writers do meanwhile.
    while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
    }
    ::close(fd);
  } catch (...) {
    // Out of memory for the line: drop it, as with any other failure.
  }
}

std::optional<std::filesystem::path> log_file(std::string_view identifier,
                                              const UserDirectories& directories, System system) {
  const std::filesystem::path home = directories.home;
  std::filesystem::path base;
  if (system == System::MacOS) {
    if (home.empty()) {
      return std::nullopt;
    }
    base = home / "Library" / "Logs" / identifier;
  } else {
    // The XDG base directory rules ignore a relative XDG_DATA_HOME.
    const std::filesystem::path data = directories.xdg_data_home;
    if (data.is_absolute()) {
      base = data / identifier / "logs";
    } else if (!home.empty()) {
      base = home / ".local" / "share" / identifier / "logs";
    } else {
      return std::nullopt;
    }
  }
  return base / "app.log";
}

} // namespace vantorine::shell
