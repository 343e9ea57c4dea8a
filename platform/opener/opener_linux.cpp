// The browser opener on Linux: xdg-open from xdg-utils, started with
// posix_spawnp, never through a shell.
#include "platform/opener/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace platform::opener {

namespace {

struct Request {
  std::string url;
  OnExit on_exit;
};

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

std::expected<pid_t, std::string> spawn(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument(url);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t child = 0;
  const int failed = posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
  if (failed != 0) {
    return std::unexpected("couldn't start xdg-open: " + std::string(std::strerror(failed)));
  }
  return child;
}

void tell(const OnExit& on_exit, std::expected<void, std::string> ended) {
  if (on_exit) {
    on_exit(std::move(ended));
  }
}

// At most max_running xdg-open processes at a time. Each runs in a lane: a
// thread that waits for its child, then starts the next waiting address, in
// the order they came, until none waits. So every child is reaped and no
// more than max_running threads wait.
class Lanes {
public:
  std::expected<void, std::string> open(Request request) {
    std::unique_lock lock(mutex_);
    if (running_ >= max_running) {
      if (waiting_.size() >= max_waiting) {
        return std::unexpected("too many addresses are waiting for the browser; try again later");
      }
      waiting_.push_back(std::move(request));
      return {};
    }
    // The first in a free lane starts now, so that its failure to start is
    // the caller's answer.
    auto child = spawn(request.url);
    if (!child) {
      return std::unexpected(child.error());
    }
    ++running_;
    lock.unlock();
    try {
      std::thread([this, child = *child, on_exit = request.on_exit]() mutable {
        lane(child, std::move(on_exit));
      }).detach();
    } catch (const std::system_error&) {
      // No thread for the lane: reap this child here, late but surely.
      tell(request.on_exit, wait_for(*child));
      finish_without_lane();
    }
    return {};
  }

private:
  static constexpr std::size_t max_running = 4;
  static constexpr std::size_t max_waiting = 64;

  void lane(pid_t child, OnExit on_exit) {
    for (;;) {
      tell(on_exit, wait_for(child));
      // The next waiting address that starts, or the end of the lane.
      for (;;) {
        std::unique_lock lock(mutex_);
        if (waiting_.empty()) {
          --running_;
          return;
        }
        Request next = std::move(waiting_.front());
        waiting_.pop_front();
        lock.unlock();
        auto started = spawn(next.url);
        if (started) {
          child = *started;
          on_exit = std::move(next.on_exit);
          break;
        }
        tell(next.on_exit, std::unexpected(started.error()));
      }
    }
  }

  void finish_without_lane() {
    const std::scoped_lock lock(mutex_);
    --running_;
  }

  std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<Request> waiting_;
};

Lanes& lanes() {
  // Never destroyed: lanes may still wait for a browser while the program ends.
  static auto* instance = new Lanes;
  return *instance;
}

} // namespace

std::expected<void, std::string> open(std::string_view url, OnExit on_exit) {
  if (url.empty()) {
    return std::unexpected("there is no address to open");
  }
  if (url.front() == '-') {
    return std::unexpected("not opening " + std::string(url) + ": it would read as an option");
  }
  return lanes().open(Request{std::string(url), std::move(on_exit)});
}

} // namespace platform::opener
