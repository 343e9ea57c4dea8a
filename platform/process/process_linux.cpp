// Starting programs on Linux: posix_spawn, and the child's pidfd waited on by
// Asio, so that reaping costs no thread.
#include "platform/process/process.h"

#include <asio/posix/stream_descriptor.hpp>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <system_error>
#include <thread>

namespace platform::process {

namespace {

void reap_now(pid_t child) {
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reaps `child` once it has ended. Where the kernel has no pidfd, a thread of
// its own waits instead.
void reap_later(pid_t child, const asio::any_io_executor& reaper) {
  const long pidfd = ::syscall(SYS_pidfd_open, child, 0);
  if (pidfd >= 0) {
    try {
      auto descriptor =
          std::make_shared<asio::posix::stream_descriptor>(reaper, static_cast<int>(pidfd));
      descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                             [descriptor, child](std::error_code error) {
                               if (!error) {
                                 reap_now(child);
                               }
                             });
      return;
    } catch (const std::system_error&) {
      ::close(static_cast<int>(pidfd));
    }
  }
  try {
    std::thread([child] { reap_now(child); }).detach();
  } catch (const std::system_error&) {
    // The child runs; it stays a zombie after it ends, until this program does.
  }
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

} // namespace

std::expected<void, std::string> start(const std::filesystem::path& program,
                                       const asio::any_io_executor& reaper) {
  SpawnSetup setup;
  // Only the standard streams go along; descriptors this process opened
  // without close-on-exec stay here.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The program starts with a clear signal mask and default handling of the
  // signals that this process may have set aside.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t child = 0;
  const int failed =
      posix_spawn(&child, path.c_str(), &setup.actions, &setup.attributes, argv, environ);
  if (failed != 0) {
    return std::unexpected(std::system_category().message(failed));
  }
  reap_later(child, reaper);
  return {};
}

} // namespace platform::process
