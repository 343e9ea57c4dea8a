// The decision between handing off and listening, and the listener, on real
// sockets in a folder of the test's own.
#include "platform/runtime/runtime.h"
#include "platform/single_instance/listener.h"
#include "platform/single_instance/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Connects to `path` without the lock or the checks of decide().
int raw_connect(const fs::path& path) {
  // The address is zeroed first and strncpy copies at most sun_path's size minus one, so the path
  // stays NUL-terminated (cut short if too long); on a failed connect the socket is closed and -1
  // returned, which callers test with ASSERT_GE or by exiting.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket file with nobody listening on it, as a killed instance leaves.
void leave_stale_socket(const fs::path& path) {
  // bind creates the socket file; closing the descriptor without ever calling listen leaves the
  // file in place with nothing behind it, so a connect to it is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

class Instance : public testing::Test {
protected:
  // mkdtemp replaces the six X's and creates the folder with mode 0700, so every test gets its own
  // private folder and socket path.
  void SetUp() override {
    char pattern[] = "/tmp/si-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    path_ = folder_ / "app_si.sock";
  }
  // The runtime is stopped before the folder goes; runtime_ is declared before mutex_, arrived_
  // and launches_, so those members are destroyed first and the serve callback must not run past
  // TearDown.
  void TearDown() override {
    if (runtime_) {
      runtime_->stop();
    }
    fs::remove_all(folder_);
  }

  // decide returns a Listener only to the first instance, and then the message is never sent; for
  // any other alternative the EXPECT records the failure and std::get throws bad_variant_access.
  Listener become_instance() {
    auto decision = decide(path_, "unused");
    EXPECT_TRUE(std::holds_alternative<Listener>(decision));
    return std::get<Listener>(std::move(decision));
  }

  // Serves `listener` on a runtime of the test's own.
  void serve_with(const Listener& listener, ServeSettings settings) {
    auto runtime = runtime::Runtime::create([](std::function<void()> work) { work(); });
    ASSERT_TRUE(runtime.has_value());
    runtime_ = std::move(*runtime);
    runtime_->spawn("serve", serve(
                                 listener,
                                 [this](Launch launch) {
                                   const std::scoped_lock lock(mutex_);
                                   // Each call records the launch under mutex_ and wakes
                                   // launches(); the executor given to Runtime::create runs every
                                   // piece of work at once on the calling thread.
                                   launches_.push_back(std::move(launch));
                                   arrived_.notify_all();
                                 },
                                 settings));
  }

  // The launches delivered once there are `count` (or after ten seconds,
  // which only a hang takes).
  std::vector<Launch> launches(std::size_t count) {
    // Returns a copy of everything delivered so far, which can hold more than count, or fewer
    // after the timeout, so tests compare sizes or whole vectors.
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return launches_.size() >= count; });
    return launches_;
  }

  fs::path folder_;
  fs::path path_;
  // Null until serve_with runs; TearDown stops it only when set.
  std::unique_ptr<runtime::Runtime> runtime_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  // Guarded by mutex_: filled by the serve callback, read by launches().
  std::vector<Launch> launches_;
};

TEST_F(Instance, FirstLaunchListensAndLeavesNoSocketBehind) {
  {
    // The inner scope ends the Listener before the last check, which shows that destroying it
    // removes the socket file.
    auto listener = become_instance();
    struct stat status {};
    ASSERT_EQ(::lstat(path_.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // Mask 077 selects the group and other permission bits; none may be set.
    EXPECT_EQ(status.st_mode & 077, 0U);
  }
  // symlink_status looks at the entry itself, so even a dangling link left at the path would count
  // as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

TEST_F(Instance, LaterLaunchesHandOffInOrder) {
  auto listener = become_instance();
  serve_with(listener, serve_settings());
  // Each decide returns HandedOff before the next starts, so the three messages reach the listener
  // in this order.
  for (const auto* argument : {"first", "second", "third"}) {
    const std::vector<std::string> arguments = {"app", argument};
    EXPECT_TRUE(std::holds_alternative<HandedOff>(decide(path_, encode("/w", arguments))));
  }
  const auto delivered = launches(3);
  ASSERT_EQ(delivered.size(), 3U);
  EXPECT_EQ(delivered[0], (Launch{"/w", {"app", "first"}}));
  EXPECT_EQ(delivered[1], (Launch{"/w", {"app", "second"}}));
  EXPECT_EQ(delivered[2], (Launch{"/w", {"app", "third"}}));
}

TEST_F(Instance, LaunchesBeforeServingWaitInTheQueue) {
  auto listener = become_instance();
  // The listener is already bound and listening, so this hand-off succeeds before serve runs; the
  // connection waits until serve_with starts reading it.
  EXPECT_TRUE(std::holds_alternative<HandedOff>(decide(path_, "\0\0app\0early"s)));
  serve_with(listener, serve_settings());
  EXPECT_EQ(launches(1), std::vector<Launch>{(Launch{"", {"app", "early"}})});
}

TEST_F(Instance, LaunchesAtTheSameMomentMakeOneInstanceAndLoseNothing) {
  constexpr int launches_at_once = 8;
  std::vector<Decision> decisions(launches_at_once);
  std::vector<std::thread> threads;
  for (int i = 0; i < launches_at_once; ++i) {
    // Eight threads race on one path; each writes only its own slot of decisions, so no lock is
    // needed.
    threads.emplace_back([this, i, &decisions] {
      const std::vector<std::string> arguments = {"app", std::to_string(i)};
      decisions[i] = decide(path_, encode("/", arguments));
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto listening = std::count_if(decisions.begin(), decisions.end(), [](const auto& d) {
    return std::holds_alternative<Listener>(d);
  });
  const auto handed_off = std::count_if(decisions.begin(), decisions.end(), [](const auto& d) {
    return std::holds_alternative<HandedOff>(d);
  });
  // Exactly one racer becomes the instance and the other seven hand off, and all seven of their
  // launches must reach the serve callback.
  ASSERT_EQ(listening, 1);
  EXPECT_EQ(handed_off, launches_at_once - 1);
  const auto instance = std::find_if(decisions.begin(), decisions.end(), [](const auto& d) {
    return std::holds_alternative<Listener>(d);
  });
  serve_with(std::get<Listener>(*instance), serve_settings());
  EXPECT_EQ(launches(launches_at_once - 1).size(), static_cast<std::size_t>(launches_at_once - 1));
}

TEST_F(Instance, StaleSocketIsReplaced) {
  // A leftover socket file with no listener must not be taken for a live instance; decide replaces
  // it with its own listener.
  leave_stale_socket(path_);
  auto listener = become_instance();
  serve_with(listener, serve_settings());
  EXPECT_TRUE(std::holds_alternative<HandedOff>(decide(path_, "\0\0app"s)));
  EXPECT_EQ(launches(1).size(), 1U);
}

TEST_F(Instance, FileThatIsNoSocketIsLeftAlone) {
  ::close(::open(path_.c_str(), O_CREAT | O_WRONLY, 0600));
  // A regular file at the path is neither connected to nor removed: decide gives Unguarded and the
  // file remains.
  EXPECT_TRUE(std::holds_alternative<Unguarded>(decide(path_, "x")));
  EXPECT_TRUE(fs::is_regular_file(path_));
}

TEST_F(Instance, SocketOfAnotherUserIsNeverConnectedTo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a socket to another user";
  }
  // A listener that someone else owns: it must see no connection.
  auto planted = become_instance();
  // The numeric ids give the socket file to another user; decide must refuse it as Unguarded.
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(std::holds_alternative<Unguarded>(decide(path_, "\0\0app"s)));
  ::fcntl(planted.fd(), F_SETFL, O_NONBLOCK);
  EXPECT_LT(::accept(planted.fd(), nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(fs::exists(fs::symlink_status(path_)));
}

TEST_F(Instance, SilentOrOversizedClientsDoNotHoldUpTheNextLaunch) {
  auto listener = become_instance();
  auto settings = serve_settings();
  // A short read deadline lets the server give up on the silent client quickly.
  settings.read_deadline = std::chrono::milliseconds(300);
  serve_with(listener, settings);
  // One client says nothing and stays; another sends more than the cap.
  const int silent = raw_connect(path_);
  ASSERT_GE(silent, 0);
  std::thread oversized([this] {
    const int fd = raw_connect(path_);
    // The payload puts max_message_bytes letters after the header, so it is over the cap; send's
    // result is ignored as the server may close early, and MSG_NOSIGNAL keeps a closed peer from
    // raising SIGPIPE.
    const std::string big = "\0\0app\0"s + std::string(max_message_bytes, 'a');
    (void)::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  EXPECT_TRUE(std::holds_alternative<HandedOff>(decide(path_, "\0\0app\0next"s)));
  oversized.join();
  // launches(1) returns every delivered launch, so equality with one element shows neither the
  // silent nor the oversized client produced a launch ahead of this one.
  EXPECT_EQ(launches(1), std::vector<Launch>{(Launch{"", {"app", "next"}})});
  ::close(silent);
}

TEST_F(Instance, MessagesThatAreNotUtf8AreDropped) {
  auto listener = become_instance();
  serve_with(listener, serve_settings());
  const int fd = raw_connect(path_);
  // The last argument is not well-formed UTF-8, so the server drops this whole message and the
  // next launch is the first delivered.
  const std::string bad = "\0\0app\0\xFF"s;
  ASSERT_EQ(::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
  ::close(fd);
  EXPECT_TRUE(std::holds_alternative<HandedOff>(decide(path_, "\0\0app\0good"s)));
  EXPECT_EQ(launches(1), std::vector<Launch>{(Launch{"", {"app", "good"}})});
}

TEST_F(Instance, ConnectionsOfAnotherUserAreDropped) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to connect as another user";
  }
  auto listener = become_instance();
  serve_with(listener, serve_settings());
  // Open the way for the other user, as a careless folder would.
  ::chmod(folder_.c_str(), 0711);
  ::chmod(path_.c_str(), 0666);
  const std::string message = "\0\0app\0from another user"s;
  const pid_t child = ::fork();
  if (child == 0) {
    // setgid comes before setuid because once the uid is dropped the process can no longer change
    // its group; exit codes 2 and 3 tell a failed switch from a failed connect.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    const int fd = raw_connect(path_);
    if (fd < 0) {
      ::_exit(3);
    }
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    ::close(fd);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user couldn't connect";
  EXPECT_TRUE(std::holds_alternative<HandedOff>(decide(path_, "\0\0app\0mine"s)));
  // Only this user's launch is delivered; the other user's message, sent first, is dropped.
  EXPECT_EQ(launches(1), std::vector<Launch>{(Launch{"", {"app", "mine"}})});
}

TEST_F(Instance, SocketPassesToTheNextProgramOfTheProcess) {
  auto listener = become_instance();
  // pass_on consumes the listener and leaves its socket, described in environment variables, for
  // the next program this process runs.
  ASSERT_TRUE(std::move(listener).pass_on("test-socket").has_value());
  EXPECT_FALSE(take_passed("other-name", path_).has_value());
  // A wrong name leaves the variables for the right taker.
  auto taken = take_passed("test-socket", path_);
  ASSERT_TRUE(taken.has_value());
  // Passed descriptors start at 3 under the socket-activation convention whose LISTEN_FDS,
  // LISTEN_PID and LISTEN_FDNAMES variables are used here; taking it clears LISTEN_FDS and sets
  // close-on-exec again.
  EXPECT_EQ(taken->fd(), 3);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(::fcntl(3, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  serve_with(*taken, serve_settings());
  EXPECT_TRUE(std::holds_alternative<HandedOff>(decide(path_, "\0\0app\0after"s)));
  EXPECT_EQ(launches(1).size(), 1U);
}

TEST_F(Instance, SocketPassedForAnotherProcessIsNotTaken) {
  auto listener = become_instance();
  ASSERT_TRUE(std::move(listener).pass_on("test-socket").has_value());
  ::setenv("LISTEN_PID", "1", 1);
  EXPECT_FALSE(take_passed("test-socket", path_).has_value());
  EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
  ::close(3);
  ::unlink(path_.c_str());
}

} // namespace
} // namespace platform::single_instance
