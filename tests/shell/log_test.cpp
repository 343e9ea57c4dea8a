/*
 * Tests the logging helpers. log_line formats one line as whole seconds since the epoch, the tag
 * in brackets and the message. append adds such lines to a file and creates its folders with the
 * usual modes less the umask. log_file picks where the log goes on macOS and Linux from a home and
 * a data directory. user_directories reads those two from the environment and falls back to the
 * account's home.
 */
#include "shell/detail/log_line.h"
#include "shell/log.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vantorine::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct LineCase {
  const char* name;
  Clock::time_point now;
  std::string_view message;
  std::string_view line;
};

class LogLine : public testing::TestWithParam<LineCase> {};

TEST_P(LogLine, HasSecondsTagAndMessage) {
  // The tag is fixed to app; only the time and the message vary.
  EXPECT_EQ(detail::log_line(GetParam().now, "app", GetParam().message), GetParam().line);
}

// Fractions of a second are cut, not rounded, so 1999 ms gives 1. Times before the epoch give 0.
// Line breaks inside the message are kept, and a single newline is added at the end.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogLine,
    testing::Values(LineCase{"WholeSeconds", Clock::time_point(1700000000s), "opening /dashboard",
                             "1700000000 [app] opening /dashboard\n"},
                    LineCase{"FractionIsDropped", Clock::time_point(1999ms), "x", "1 [app] x\n"},
                    LineCase{"Epoch", Clock::time_point(0s), "x", "0 [app] x\n"},
                    LineCase{"BeforeTheEpoch", Clock::time_point(-86400s), "x", "0 [app] x\n"},
                    LineCase{"MessageWithLineBreaks", Clock::time_point(5s), "panic: at a\nmessage",
                             "5 [app] panic: at a\nmessage\n"}),
    [](const auto& test) { return std::string(test.param.name); });

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class Append : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "log-test-XXXXXX").string();
    // An ASSERT in SetUp stops the test if no directory could be made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

TEST_F(Append, CreatesTheDirectoriesAndWritesOneLinePerCall) {
  const auto path = root_ / "a" / "b" / "app.log";
  // Seconds read before and after the two calls bound the time each line may carry.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  append(path, "app", "first");
  append(path, "app", "second");
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();

  std::istringstream lines(read_file(path));
  std::string line;
  for (const std::string_view message : {"first", "second"}) {
    ASSERT_TRUE(std::getline(lines, line));
    const auto space = line.find(' ');
    // Everything up to the first space is the time in seconds.
    const long long seconds = std::stoll(line.substr(0, space));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    EXPECT_EQ(line.substr(space), " [app] " + std::string(message));
  }
  // Exactly two lines, one per call.
  EXPECT_FALSE(std::getline(lines, line));
}

TEST_F(Append, RecreatesARemovedDirectory) {
  const auto path = root_ / "logs" / "app.log";
  append(path, "app", "one");
  // Removing the folder between calls makes the second call create it again with a new file, so
  // the first line is gone.
  std::filesystem::remove_all(root_ / "logs");
  append(path, "app", "two");
  const std::string text = read_file(path);
  EXPECT_EQ(text.find("one"), std::string::npos);
  EXPECT_TRUE(text.ends_with(" [app] two\n")) << text;
}

TEST_F(Append, CreatesWithTheUsualModesLessTheMask) {
  // With umask 022 the expected modes are 0755 for the folder (0777 less 022) and 0644 for the
  // file (0666 less 022). The old mask is restored right after append, so no failing assert can
  // leave it changed.
  const mode_t previous = ::umask(022);
  append(root_ / "new" / "app.log", "app", "x");
  ::umask(previous);
  struct stat status {};
  ASSERT_EQ(::stat((root_ / "new").c_str(), &status), 0);
  // 07777 keeps the permission and special bits and drops the file type bits.
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_ / "new" / "app.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(Append, DropsTheLineSilentlyWhenTheFileCannotBeOpened) {
  // A regular file where a directory should be, and a directory where the
  // file should be: neither throws, neither writes anything.
  std::ofstream(root_ / "blocker") << "keep";
  // The path's parent is a regular file, so no folder can be made there, and blocker keeps its
  // text.
  append(root_ / "blocker" / "app.log", "app", "x");
  EXPECT_EQ(read_file(root_ / "blocker"), "keep");

  std::filesystem::create_directory(root_ / "app.log");
  append(root_ / "app.log", "app", "x");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "app.log"));
}

struct PlaceCase {
  const char* name;
  System system;
  UserDirectories directories;
  std::optional<std::filesystem::path> file;
};

class LogFile : public testing::TestWithParam<PlaceCase> {};

TEST_P(LogFile, FollowsTheSystemsConventions) {
  EXPECT_EQ(log_file("app.vantorine.desktop", GetParam().directories, GetParam().system),
            GetParam().file);
}

// macOS uses home/Library/Logs/<id>/app.log, ignores the data directory, and gives none without a
// home. Linux uses the data directory only when it is absolute and otherwise home/.local/share,
// adding <id>/logs/app.log. With neither usable there is no file.
INSTANTIATE_TEST_SUITE_P(
    Places, LogFile,
    testing::Values(PlaceCase{"MacOS",
                              System::MacOS,
                              {"/Users/ann", "/ignored"},
                              "/Users/ann/Library/Logs/app.vantorine.desktop/app.log"},
                    PlaceCase{"MacOSWithoutHome", System::MacOS, {"", "/data"}, std::nullopt},
                    PlaceCase{"LinuxDefault",
                              System::Linux,
                              {"/home/ann", ""},
                              "/home/ann/.local/share/app.vantorine.desktop/logs/app.log"},
                    PlaceCase{"LinuxXdgDataHome",
                              System::Linux,
                              {"/home/ann", "/data"},
                              "/data/app.vantorine.desktop/logs/app.log"},
                    PlaceCase{"LinuxRelativeXdgDataHomeIsIgnored",
                              System::Linux,
                              {"/home/ann", "data"},
                              "/home/ann/.local/share/app.vantorine.desktop/logs/app.log"},
                    PlaceCase{"LinuxXdgDataHomeWithoutHome",
                              System::Linux,
                              {"", "/data"},
                              "/data/app.vantorine.desktop/logs/app.log"},
                    PlaceCase{"LinuxWithoutEither", System::Linux, {"", ""}, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(UserDirectories, ReadsTheEnvironmentAndFallsBackToTheAccount) {
  // The text is copied before setenv, which may change the memory getenv pointed to, so HOME can
  // be put back at the end.
  const char* saved = std::getenv("HOME");
  const std::optional<std::string> saved_home =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  ASSERT_EQ(::setenv("HOME", "/home/from-env", 1), 0);
  ASSERT_EQ(::setenv("XDG_DATA_HOME", "/data/from-env", 1), 0);
  UserDirectories directories = user_directories();
  EXPECT_EQ(directories.home, "/home/from-env");
  EXPECT_EQ(directories.xdg_data_home, "/data/from-env");

  ASSERT_EQ(::unsetenv("HOME"), 0);
  ASSERT_EQ(::unsetenv("XDG_DATA_HOME"), 0);
  // With both unset, home comes from the account's passwd entry and the data directory is empty.
  directories = user_directories();
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(directories.home, account->pw_dir);
  EXPECT_EQ(directories.xdg_data_home, "");
  // Only HOME is put back; XDG_DATA_HOME stays unset after the test.
  if (saved_home) {
    ::setenv("HOME", saved_home->c_str(), 1);
  }
}

} // namespace
} // namespace vantorine::shell
