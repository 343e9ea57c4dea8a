// The browser opener on Linux: xdg-open from xdg-utils, started with
// posix_spawnp, never through a shell.
#include "platform/opener/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform::opener {

namespace {

std::expected<void, std::string> outcome(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) {
      return {};
    }
    return std::unexpected("xdg-open failed with exit status " +
                           std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return std::unexpected("xdg-open was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return std::unexpected("xdg-open ended in an unknown way");
}

std::expected<void, std::string> wait_for(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(std::string("couldn't wait for xdg-open: ") + std::strerror(errno));
    }
  }
  return outcome(status);
}

} // namespace

std::expected<void, std::string> open(std::string_view url, OnExit on_exit) {
  if (url.empty()) {
    return std::unexpected("there is no address to open");
  }
  if (url.front() == '-') {
    return std::unexpected("not opening " + std::string(url) + ": it would read as an option");
  }
  std::string program = "xdg-open";
  std::string argument(url);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  const int failed = posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
  if (failed != 0) {
    return std::unexpected("couldn't start xdg-open: " + std::string(std::strerror(failed)));
  }
  try {
    std::thread([child, on_exit = std::move(on_exit)] {
      auto ended = wait_for(child);
      if (on_exit) {
        on_exit(std::move(ended));
      }
    }).detach();
  } catch (const std::system_error&) {
    // xdg-open runs; without a thread to wait for it, it stays a zombie until
    // the program ends, which is harmless.
  }
  return {};
}

} // namespace platform::opener
