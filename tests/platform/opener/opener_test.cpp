/*
 * Tests opening addresses through xdg-open inside a temporary folder per test, with empty XDG
 * folders, no display or desktop variables, and $BROWSER pointing at a script that writes its
 * first argument to a file named opened. The fixture remembers every environment variable it
 * changes and puts each back when the test ends. The tests check that addresses reach the browser
 * byte for byte, that empty or option-like addresses are refused before anything starts, that
 * failure to start and failing exits come back as error text, and that many calls at once run only
 * a few browsers together without losing an address.
 */
#include "platform/opener/opener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace platform::opener {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Done = std::expected<void, std::string>;

// xdg-open with no desktop to ask: empty data and config folders, no display,
// and $BROWSER set to a script that records its argument.
class OpenerTest : public testing::Test {
protected:
  // Parameterized test names contain '/', as in "HandsTheAddressToTheBrowserUnchanged/Plain".
  // Replacing it keeps the folder name one path component, and the pid keeps parallel runs apart.
  // remove_all first clears anything a crashed run left behind.
  OpenerTest() {
    std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '-');
    root_ = fs::temp_directory_path() / ("opener-test-" + std::to_string(::getpid()) + "-" + test);
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "config");
    // printf '%s' writes $1 with no trailing newline, so opened() can be compared exactly with the
    // address. dirname "$0" puts the file beside the script in root_.
    write_script("browser", "printf '%s' \"$1\" > \"$(dirname \"$0\")/opened\"\n");
    write_script("failing-browser", "exit 1\n");
    set("BROWSER", (root_ / "browser").string());
    set("XDG_DATA_HOME", (root_ / "data").string());
    set("XDG_DATA_DIRS", (root_ / "data").string());
    set("XDG_CONFIG_HOME", (root_ / "config").string());
    set("XDG_CONFIG_DIRS", (root_ / "config").string());
    for (const auto* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"}) {
      set(name, std::nullopt);
    }
  }

  // Each saved variable gets its old value back, or is unset again if it had none. This runs
  // whether or not the test passed.
  ~OpenerTest() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(root_);
  }

  // Only the first set of a name saves the original value. A later set of the same name, such as
  // BROWSER in ReportsTheFailureStatusOfXdgOpen, would otherwise save the fixture's own value and
  // leak it into the next test.
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  // owner_all gives the owner read, write and execute, which is what lets the script run as
  // $BROWSER.
  void write_script(const std::string& name, const std::string& body) {
    std::ofstream(root_ / name) << "#!/bin/sh\n" << body;
    fs::permissions(root_ / name, fs::perms::owner_all);
  }

  // Opens `url` and waits for xdg-open to end.
  std::expected<void, std::string> open_and_wait(std::string_view url) {
    // The promise sits in a shared_ptr so the copy of the callback handed to open keeps it alive.
    // If open refuses or can't start, its error returns at once without waiting.
    auto ended = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto future = ended->get_future();
    auto started = open(url, [ended](std::expected<void, std::string> outcome) {
      ended->set_value(std::move(outcome));
    });
    if (!started) {
      return started;
    }
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }

  // nullopt means the browser never ran, which is distinct from it having received an empty
  // address.
  [[nodiscard]] std::optional<std::string> opened() const {
    std::ifstream file(root_ / "opened");
    if (!file) {
      return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

struct OpenCase {
  std::string name;
  std::string url;
};

void PrintTo(const OpenCase& c, std::ostream* out) {
  *out << c.name;
}

class OpenerOpens : public OpenerTest, public testing::WithParamInterface<OpenCase> {};

// The ShellText case would create a file named pwned if any shell expanded it. The address must
// arrive unchanged and no such file may appear in the test folder.
TEST_P(OpenerOpens, HandsTheAddressToTheBrowserUnchanged) {
  EXPECT_EQ(open_and_wait(GetParam().url), Done());
  EXPECT_EQ(opened(), GetParam().url);
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, OpenerOpens,
    testing::Values(OpenCase{"Plain", "https://example.com/"},
                    OpenCase{"QueryAndFragment", "https://example.com/a?b=1&c=2#d"},
                    // No shell ever reads the address.
                    OpenCase{"ShellText",
                             "https://example.com/$(touch pwned);touch${IFS}pwned'\"`"},
                    OpenCase{"Spaces", "https://example.com/a b"}),
    [](const auto& param_info) { return param_info.param.name; });

struct RefusalCase {
  std::string name;
  std::string url;
  std::string error;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

class OpenerRefuses : public OpenerTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(OpenerRefuses, WhatCanNotBeAnAddress) {
  // A refusal comes straight from open, given here without a callback, and no browser runs, so
  // opened stays nullopt.
  EXPECT_EQ(open(GetParam().url), Done(std::unexpected(GetParam().error)));
  EXPECT_EQ(opened(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Addresses, OpenerRefuses,
                         testing::Values(RefusalCase{"Empty", "", "there is no address to open"},
                                         RefusalCase{
                                             "Option", "--manual",
                                             "not opening --manual: it would read as an option"}),
                         [](const auto& param_info) { return param_info.param.name; });

// Only the prefix is checked, since the status text after it is not fixed here.
TEST_F(OpenerTest, ReportsTheFailureStatusOfXdgOpen) {
  set("BROWSER", (root_ / "failing-browser").string());
  auto outcome = open_and_wait("https://example.com/");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("xdg-open failed with exit status ")) << outcome.error();
}

// With PATH set to the test folder, which holds no xdg-open, open itself returns the start error
// with the system's text for the failure.
TEST_F(OpenerTest, ReportsThatXdgOpenCanNotStart) {
  set("PATH", root_.string());
  EXPECT_EQ(open("https://example.com/"),
            Done(std::unexpected("couldn't start xdg-open: No such file or directory")));
}

// Many addresses at once: a few openers run at a time, the rest wait, and an
// address is refused only in words, never dropped.
TEST_F(OpenerTest, RunsAFewOpenersAtATimeAndLosesNoAddress) {
  // Each run appends "start" before a 50ms sleep and "end" after it to lanes, and its address to
  // all-opened. Runs that overlap interleave their lines in lanes.
  write_script("slow-browser", "echo start >> \"$(dirname \"$0\")/lanes\"\n"
                               "sleep 0.05\n"
                               "echo \"$1\" >> \"$(dirname \"$0\")/all-opened\"\n"
                               "echo end >> \"$(dirname \"$0\")/lanes\"\n");
  set("BROWSER", (root_ / "slow-browser").string());
  // Ten threads share 300 addresses: thread c opens c, c+10, c+20 and so on, so every index is
  // tried exactly once in this first pass.
  constexpr int count = 300;
  std::mutex mutex;
  std::condition_variable ended_cv;
  int ended = 0;
  std::vector<int> refused;
  const auto address = [](int i) { return "https://example.com/" + std::to_string(i); };
  // Runs once for every opener that started and ended. It counts under the mutex and wakes the
  // waiter below.
  const auto on_exit = [&](Done outcome) {
    EXPECT_EQ(outcome, Done());
    const std::scoped_lock lock(mutex);
    ++ended;
    ended_cv.notify_all();
  };
  {
    // The jthreads join at the end of this block, so every first attempt and every refusal is in
    // place before the retries.
    std::vector<std::jthread> callers;
    for (int caller = 0; caller < 10; ++caller) {
      callers.emplace_back([&, caller] {
        for (int i = caller; i < count; i += 10) {
          if (auto started = open(address(i), on_exit); !started) {
            EXPECT_EQ(started.error(),
                      "too many addresses are waiting for the browser; try again later");
            const std::scoped_lock lock(mutex);
            refused.push_back(i);
          }
        }
      });
    }
  }
  // The refused ones again, one by one, as a page would after its error.
  for (const int i : refused) {
    // Retries every 10ms until the address is taken. Each one taken then counts toward `ended`
    // through on_exit.
    while (!open(address(i), on_exit)) {
      std::this_thread::sleep_for(10ms);
    }
  }
  {
    std::unique_lock lock(mutex);
    // Waits up to 120s for all 300 ends. On failure it prints how many did end.
    ASSERT_TRUE(ended_cv.wait_for(lock, 120s, [&] { return ended == count; })) << ended;
  }
  std::ifstream lanes(root_ / "lanes");
  int alive = 0;
  int most = 0;
  // A running count adds 1 for each start and takes 1 for each end, and `most` keeps its peak. For
  // example, start, start, end, start gives 1, 2, 1, 2, so most is 2. The peak must lie between 1
  // and 4.
  for (std::string line; std::getline(lanes, line);) {
    alive += line == "start" ? 1 : -1;
    most = std::max(most, alive);
  }
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 4);
  std::ifstream all(root_ / "all-opened");
  std::set<std::string> seen;
  for (std::string line; std::getline(all, line);) {
    seen.insert(line);
  }
  // The set drops repeats, so 300 distinct lines show that every address reached a browser.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
}

} // namespace
} // namespace platform::opener
