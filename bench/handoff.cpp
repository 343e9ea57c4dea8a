// The cost of a later launch: wall time from starting the program with a
// link to its exit with status 0, its message delivered, beside starting
// /bin/true in the same run. This process plays the running instance: it
// holds the socket in a runtime folder of its own and reads each message.
//
//   build/bench/handoff build/src/vantorine [--pairs N] [--also PROGRAM]
//
// --also times a second program the same way (for example the window program
// alone, which loads the GUI libraries before it hands off; it needs a display).
#include "platform/single_instance/single_instance.h"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace single_instance = platform::single_instance;
using Clock = std::chrono::steady_clock;

constexpr std::string_view identifier = "app.vantorine.desktop";
constexpr std::string_view link = "vantorine://open?path=/dashboard";

std::atomic<int> delivered{0};

// Accepts and reads messages until the process ends.
void serve(int fd) {
  for (;;) {
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) {
      continue;
    }
    std::string message;
    char chunk[4096];
    for (ssize_t n; (n = ::read(client, chunk, sizeof(chunk))) > 0;) {
      message.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(client);
    const auto launch = single_instance::decode(message);
    if (launch && launch->arguments.size() == 2 && launch->arguments[1] == link) {
      delivered.fetch_add(1);
    }
  }
}

// Runs `argv` to its end; the wall time in microseconds, or -1 when it did
// not end with status 0.
double run(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& argument : argv) {
    pointers.push_back(const_cast<char*>(argument.c_str()));
  }
  pointers.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Times `program` as a later launch against /bin/true, `pairs` times.
bool measure(const std::string& program, int pairs) {
  std::vector<double> ours;
  std::vector<double> trivial;
  for (int i = 0; i < pairs; ++i) {
    const double baseline = run({"/bin/true"});
    const int before = delivered.load();
    const double launch = run({program, std::string(link)});
    if (baseline < 0 || launch < 0) {
      std::fprintf(stderr, "handoff: %s did not end with status 0\n",
                   launch < 0 ? program.c_str() : "/bin/true");
      return false;
    }
    // The message is in the socket before the launch ends; wait for the
    // reader to count it (a hang guard, not part of the time).
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (delivered.load() == before) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "handoff: the message of launch %d never arrived\n", i + 1);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    trivial.push_back(baseline);
    ours.push_back(launch);
  }
  const double ours_median = median(ours);
  const double trivial_median = median(trivial);
  std::printf("%s: later launch median %.0f us, /bin/true median %.0f us, ratio %.2f "
              "(goal <= 3), %d pairs\n",
              program.c_str(), ours_median, trivial_median, ours_median / trivial_median, pairs);
  return true;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> programs;
  int pairs = 41;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--pairs" && i + 1 < argc) {
      pairs = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--also" && i + 1 < argc) {
      programs.emplace_back(argv[++i]);
    } else if (!argument.starts_with("-")) {
      programs.insert(programs.begin(), std::string(argument));
    } else {
      programs.clear();
      break;
    }
  }
  if (programs.empty()) {
    std::fprintf(stderr, "usage: handoff LAUNCHER [--pairs N] [--also PROGRAM]\n");
    return 2;
  }
  char folder[] = "/tmp/handoff-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    std::perror("handoff: mkdtemp");
    return 1;
  }
  ::setenv("XDG_RUNTIME_DIR", folder, 1);
  const auto path = single_instance::socket_path(identifier, single_instance::this_user());
  if (!path) {
    std::fprintf(stderr, "handoff: %s\n", path.error().c_str());
    return 1;
  }
  auto decision = single_instance::decide(*path, "");
  auto* listener = std::get_if<single_instance::Listener>(&decision);
  if (listener == nullptr) {
    std::fprintf(stderr, "handoff: couldn't hold the socket at %s\n", path->c_str());
    return 1;
  }
  std::thread(serve, listener->fd()).detach();
  bool ok = true;
  for (const auto& program : programs) {
    ok = measure(program, pairs) && ok;
  }
  ::unlink(path->c_str());
  ::unlink((path->string() + ".lock").c_str());
  ::rmdir(folder);
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
