/*
 * Chooses where a program's per-user single-instance socket lives. The XDG runtime directory is
 * used when it is absolute and private to the user. Otherwise the socket goes in a directory of
 * its own under TMPDIR or "/tmp", made with mode 0700 and checked without following links.
 * this_user reads these inputs from the environment, and socket_path then names the socket from
 * the identifier and refuses a path too long for sockaddr_un.
 */
#include "platform/single_instance/single_instance.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::single_instance {

namespace {

// "a.b-c" becomes "a_b_c", so socket_name gives "a_b_c_si.sock".
std::string underscored(std::string_view identifier) {
  std::string name(identifier);
  for (char& c : name) {
    if (c == '.' || c == '-') {
      c = '_';
    }
  }
  return name;
}

// A directory that `user` owns and that no one else may read, write or enter.
std::expected<void, std::string> check_private(const std::filesystem::path& directory,
                                               const struct stat& status, uid_t user) {
  if (!S_ISDIR(status.st_mode)) {
    return std::unexpected(directory.string() + " isn't a directory");
  }
  if (status.st_uid != user) {
    return std::unexpected(directory.string() + " belongs to another user");
  }
  // Any group or other permission bit refuses the directory; 0700 passes.
  if ((status.st_mode & 077) != 0) {
    return std::unexpected(directory.string() + " is open to other users");
  }
  return {};
}

} // namespace

PlaceInputs this_user() {
  PlaceInputs inputs;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != 0) {
    inputs.runtime_directory = runtime;
  }
  const char* temp = std::getenv("TMPDIR");
  // A relative or empty TMPDIR is ignored in favour of "/tmp".
  inputs.temp_directory = temp != nullptr && *temp == '/' ? temp : "/tmp";
  inputs.user = ::geteuid();
  return inputs;
}

std::string socket_name(std::string_view identifier) {
  return underscored(identifier) + "_si.sock";
}

std::expected<std::filesystem::path, std::string> socket_path(std::string_view identifier,
                                                              const PlaceInputs& inputs) {
  std::optional<std::filesystem::path> directory;
  if (inputs.runtime_directory && inputs.runtime_directory->starts_with('/')) {
    struct stat status {};
    // The runtime directory may be a link to the real one; what counts is
    // the directory it leads to.
    if (::stat(inputs.runtime_directory->c_str(), &status) == 0 &&
        check_private(*inputs.runtime_directory, status, inputs.user)) {
      directory = *inputs.runtime_directory;
    }
  }
  if (!directory) {
    std::filesystem::path own =
        inputs.temp_directory / (underscored(identifier) + "-" + std::to_string(inputs.user));
    // EEXIST is accepted because the checks below decide whether an existing entry may be used.
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("couldn't make " + own.string() + ": " + std::strerror(errno));
    }
    // Not followed: a link planted in the shared temp directory is refused.
    struct stat status {};
    if (::lstat(own.c_str(), &status) != 0) {
      return std::unexpected("couldn't look at " + own.string() + ": " + std::strerror(errno));
    }
    if (auto checked = check_private(own, status, inputs.user); !checked) {
      return std::unexpected(checked.error());
    }
    directory = std::move(own);
  }
  auto path = *directory / socket_name(identifier);
  // An equal length fails too, since one byte of sun_path must hold the terminating NUL.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected("the socket path " + path.string() + " is too long");
  }
  return path;
}

} // namespace platform::single_instance
