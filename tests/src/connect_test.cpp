// The companion app's lookups: the daemon's address, its file and its health
// answer, and where the program and the daemon file are looked for.
#include "src/connect.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace vantorine::connect {
namespace {

// The daemon's address

struct UrlCase {
  const char* name;
  std::string text;
  std::string expected; // the accepted URL's serialization, or "" when refused
};

// Each UrlCase is run once through daemon_url; an empty expected string means the text must be
// refused.
class DaemonUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(DaemonUrl, AcceptsHttpOnTheIpv4LoopbackOnly) {
  const auto url = daemon_url(GetParam().text);
  // On refusal the error text is streamed into the failure message, so a wrong refusal shows its
  // reason.
  EXPECT_EQ(url ? url->href() : "", GetParam().expected) << (url ? "" : url.error());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonUrl,
    testing::Values(UrlCase{"LoopbackWithPort", "http://127.0.0.1:4100", "http://127.0.0.1:4100/"},
                    UrlCase{"AnyPathAndQuery", "http://127.0.0.1:4100/app/x?y=1#z",
                            "http://127.0.0.1:4100/app/x?y=1#z"},
                    UrlCase{"DefaultPort", "HTTP://127.0.0.1:80/", "http://127.0.0.1/"},
                    UrlCase{"LoopbackInAnotherSpelling", "http://2130706433:4100/",
                            "http://127.0.0.1:4100/"},
                    UrlCase{"Localhost", "http://localhost:4100/", ""},
                    UrlCase{"Https", "https://127.0.0.1:4100/", ""},
                    UrlCase{"Ipv6Loopback", "http://[::1]:4100/", ""},
                    UrlCase{"OtherLoopbackAddress", "http://127.0.0.2:4100/", ""},
                    UrlCase{"OtherHost", "http://example.org/", ""},
                    UrlCase{"OtherScheme", "ws://127.0.0.1:4100/", ""},
                    UrlCase{"NoScheme", "127.0.0.1:4100", ""},
                    UrlCase{"Relative", "/api/health", ""}, UrlCase{"Empty", "", ""},
                    UrlCase{"BadPort", "http://127.0.0.1:99999/", ""}),
    [](const auto& test) { return std::string(test.param.name); });

// The daemon file

struct FileCase {
  const char* name;
  std::string text;
  std::string expected; // "{pid} {url}", or "" when invalid
};

class DaemonFiles : public testing::TestWithParam<FileCase> {};

// Joins pid and url with a space, so one string comparison checks both fields; "" stands for a
// rejected file.
TEST_P(DaemonFiles, ReadAsTheCompanionWritesThem) {
  const auto file = read_daemon_file(GetParam().text);
  EXPECT_EQ(file ? std::to_string(file->pid) + " " + file->url : "", GetParam().expected)
      << (file ? "" : file.error());
}

// Two layouts are accepted: an object with "pid" and "url" (other keys ignored) or an exact
// two-item array [pid, url]. The pid must be a plain integer from 0 to 4294967295, and the url may
// be any string, even "" or "u". Duplicate keys are refused at any depth, even in ignored keys. So
// are trailing text, a second value, comments, a leading byte-order mark and invalid UTF-8.
// Surrounding whitespace is allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonFiles,
    testing::Values(
        FileCase{"Object", R"({"pid": 4242, "url": "http://127.0.0.1:4100/"})",
                 "4242 http://127.0.0.1:4100/"},
        FileCase{"OtherKeysIgnored",
                 R"({"version": 3, "url": "u", "extra": {"a": [1, {"b": null}]}, "pid": 1})",
                 "1 u"},
        FileCase{"WhiteSpaceAround", " \r\n\t{\"pid\":0,\"url\":\"\"}\n\n ", "0 "},
        FileCase{"ArrayForm", R"([4242, "http://127.0.0.1:4100/"])", "4242 http://127.0.0.1:4100/"},
        FileCase{"LargestPid", R"({"pid": 4294967295, "url": "u"})", "4294967295 u"},
        FileCase{"NotAscii", R"({"pid": 1, "url": "http://127.0.0.1/é"})", "1 http://127.0.0.1/é"},
        FileCase{"PidOutOfRange", R"({"pid": 4294967296, "url": "u"})", ""},
        FileCase{"NegativePid", R"({"pid": -1, "url": "u"})", ""},
        FileCase{"FractionalPid", R"({"pid": 1.0, "url": "u"})", ""},
        FileCase{"ExponentPid", R"({"pid": 1e3, "url": "u"})", ""},
        FileCase{"PidAsText", R"({"pid": "1", "url": "u"})", ""},
        FileCase{"UrlNotText", R"({"pid": 1, "url": 5})", ""},
        FileCase{"NoPid", R"({"url": "u"})", ""}, FileCase{"NoUrl", R"({"pid": 1})", ""},
        FileCase{"DuplicateKey", R"({"pid": 1, "url": "u", "pid": 2})", ""},
        FileCase{"DuplicateIgnoredKey", R"({"pid": 1, "url": "u", "x": 1, "x": 1})", ""},
        FileCase{"DuplicateKeyDeeper", R"({"pid": 1, "url": "u", "x": [{"a": 1, "a": 2}]})", ""},
        FileCase{"TrailingText", R"({"pid": 1, "url": "u"} x)", ""},
        FileCase{"SecondValue", R"({"pid": 1, "url": "u"}{})", ""},
        FileCase{"ArrayTooLong", R"([1, "u", 3])", ""}, FileCase{"ArrayTooShort", R"([1])", ""},
        FileCase{"ArrayReversed", R"(["u", 1])", ""},
        FileCase{"NotAnObject", R"("http://127.0.0.1/")", ""}, FileCase{"Empty", "", ""},
        FileCase{"NotJson", "pid=1 url=u", ""}, FileCase{"Comment", "/**/[1, \"u\"]", ""},
        FileCase{"ByteOrderMark", "\xEF\xBB\xBF[1, \"u\"]", ""},
        FileCase{"NotUtf8", "{\"pid\": 1, \"url\": \"\xff\"}", ""}),
    [](const auto& test) { return std::string(test.param.name); });

// The health answer

struct HealthCase {
  const char* name;
  std::string body;
  std::string expected; // the pid, or "" when invalid
};

class HealthAnswers : public testing::TestWithParam<HealthCase> {};

// A rejected body must yield an error, whose text is shown if the case fails.
TEST_P(HealthAnswers, NameTheAnsweringProcess) {
  const auto pid = read_health(GetParam().body);
  EXPECT_EQ(pid ? std::to_string(*pid) : "", GetParam().expected) << (pid ? "" : pid.error());
}

// Same pid rules as the daemon file, but only the object form is accepted. An array is refused,
// and a repeated "pid" is refused instead of letting one value win. A trailing newline is allowed,
// trailing text is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, HealthAnswers,
    testing::Values(HealthCase{"Pid", R"({"pid": 4242})", "4242"},
                    HealthCase{"OtherKeysIgnored", R"({"status": "ok", "pid": 7, "up": 1.5})", "7"},
                    HealthCase{"Zero", R"({"pid":0})", "0"},
                    HealthCase{"TrailingNewline", "{\"pid\": 7}\n", "7"},
                    HealthCase{"NoPid", R"({"status": "ok"})", ""},
                    HealthCase{"PidOutOfRange", R"({"pid": 4294967296})", ""},
                    HealthCase{"NegativePid", R"({"pid": -7})", ""},
                    HealthCase{"PidAsText", R"({"pid": "7"})", ""},
                    HealthCase{"DuplicatePid", R"({"pid": 7, "pid": 8})", ""},
                    HealthCase{"ArrayForm", R"([7])", ""},
                    HealthCase{"TrailingText", R"({"pid": 7}ok)", ""},
                    HealthCase{"Html", "<html>not found</html>", ""}, HealthCase{"Empty", "", ""}),
    [](const auto& test) { return std::string(test.param.name); });

// Where the lookups go

struct PlaceCase {
  const char* name;
  Environment environment;
  shell::System system;
  std::string product_folder; // "" when none
  std::string home;           // "" when none
};

class Places : public testing::TestWithParam<PlaceCase> {};

// product_folder and home are computed from the given Environment and system alone; no case
// expects a path that depends on the process's current directory.
TEST_P(Places, NeverTheWorkingDirectory) {
  const auto& param = GetParam();
  const auto folder = product_folder(param.environment, param.system);
  EXPECT_EQ(folder ? folder->string() : "", param.product_folder);
  const auto found = home(param.environment, param.system);
  EXPECT_EQ(found ? found->string() : "", param.home);
}

// The third Environment field holds the home folder and an XDG-style data folder. The product
// folder is LOCALAPPDATA when it is absolute, on either system. Otherwise Linux takes an absolute
// XDG data folder or home/.local/share, and macOS takes home/Library/Application Support and
// ignores the XDG value. home is the connect-home text exactly as given, even relative; failing
// that it is the product folder + "Vantorine/Launcher". With no home folder there is no product
// folder, but a connect home still counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, Places,
    testing::Values(
        PlaceCase{"LocalAppData",
                  {std::nullopt, "/data/local", {"/home/u", "/home/u/.data"}},
                  shell::System::Linux,
                  "/data/local",
                  "/data/local/Vantorine/Launcher"},
        PlaceCase{"ConnectHomeAsGiven",
                  {"relative/connect home/", "/data/local", {"/home/u", ""}},
                  shell::System::Linux,
                  "/data/local",
                  "relative/connect home/"},
        PlaceCase{"XdgDataHome",
                  {std::nullopt, std::nullopt, {"/home/u", "/home/u/.data"}},
                  shell::System::Linux,
                  "/home/u/.data",
                  "/home/u/.data/Vantorine/Launcher"},
        PlaceCase{"DefaultDataFolder",
                  {std::nullopt, std::nullopt, {"/home/u", ""}},
                  shell::System::Linux,
                  "/home/u/.local/share",
                  "/home/u/.local/share/Vantorine/Launcher"},
        PlaceCase{"RelativeXdgDataHomeIgnored",
                  {std::nullopt, std::nullopt, {"/home/u", "data"}},
                  shell::System::Linux,
                  "/home/u/.local/share",
                  "/home/u/.local/share/Vantorine/Launcher"},
        PlaceCase{"RelativeLocalAppDataIgnored",
                  {std::nullopt, "Downloads", {"/home/u", ""}},
                  shell::System::Linux,
                  "/home/u/.local/share",
                  "/home/u/.local/share/Vantorine/Launcher"},
        PlaceCase{
            "NoHomeAtAll", {std::nullopt, std::nullopt, {"", ""}}, shell::System::Linux, "", ""},
        PlaceCase{"NoHomeButConnectHome",
                  {"/srv/connect", std::nullopt, {"", ""}},
                  shell::System::Linux,
                  "",
                  "/srv/connect"},
        PlaceCase{"MacOS",
                  {std::nullopt, std::nullopt, {"/Users/u", "/ignored"}},
                  shell::System::MacOS,
                  "/Users/u/Library/Application Support",
                  "/Users/u/Library/Application Support/Vantorine/Launcher"},
        PlaceCase{"MacOSLocalAppData",
                  {std::nullopt, "/data/local", {"/Users/u", ""}},
                  shell::System::MacOS,
                  "/data/local",
                  "/data/local/Vantorine/Launcher"}),
    [](const auto& test) { return std::string(test.param.name); });

// Sets both variables to empty text, which environment() must report as unset (nullopt) rather
// than as empty paths.
TEST(Environment, EmptyVariablesCountAsUnset) {
  ::setenv("VANTORINE_CONNECT_HOME", "", 1);
  ::setenv("LOCALAPPDATA", "", 1);
  // The variables are removed right after reading and before checking, so later tests see the
  // process environment as it was.
  const auto read = environment();
  ::unsetenv("VANTORINE_CONNECT_HOME");
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(read.connect_home, std::nullopt);
  EXPECT_EQ(read.local_app_data, std::nullopt);
}

// The companion is supported on Linux only.
TEST(Support, IsOnForLinuxAndOffForMacOS) {
  EXPECT_TRUE(companion_support(shell::System::Linux));
  EXPECT_FALSE(companion_support(shell::System::MacOS));
}

// Each ConnectStatus maps to its lower-case name.
TEST(StatusText, IsThePagesWord) {
  EXPECT_EQ(status_text(ConnectStatus::Running), "running");
  EXPECT_EQ(status_text(ConnectStatus::Installed), "installed");
  EXPECT_EQ(status_text(ConnectStatus::Missing), "missing");
  EXPECT_EQ(status_text(ConnectStatus::Unsupported), "unsupported");
}

// The program file

enum class Entry { File, Folder, LinkToFile, LinkToFolder, BrokenLink };

struct ProgramCase {
  const char* name;
  std::vector<std::pair<std::string, Entry>> entries; // in "Vantorine Connect"
  std::string expected;                               // the name found, or ""
};

// Builds a scratch folder for each case, with a "Vantorine Connect" program folder and targets
// outside it for the links that a case creates.
class InstalledApp : public testing::TestWithParam<ProgramCase> {
protected:
  void SetUp() override {
    // The process id and test name keep the folders of concurrent runs and of separate cases
    // apart.
    folder_ = std::filesystem::temp_directory_path() /
              ("connect-test-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run that had the same pid and name.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "Vantorine Connect");
    // A regular file and a folder beside the program folder, used as link targets, so a link's
    // kind is judged by what it points to.
    std::ofstream(folder_ / "elsewhere.exe") << "#!/bin/sh\n";
    std::filesystem::create_directories(folder_ / "elsewhere");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
};

TEST_P(InstalledApp, IsTheFirstRegularFileOfTheTwoNames) {
  const auto programs = folder_ / "Vantorine Connect";
  // Creates each named entry in the program folder as the case's Entry kind says, in the listed
  // order.
  for (const auto& [name, entry] : GetParam().entries) {
    switch (entry) {
    case Entry::File:
      std::ofstream(programs / name) << "#!/bin/sh\n";
      break;
    case Entry::Folder:
      std::filesystem::create_directories(programs / name);
      break;
    case Entry::LinkToFile:
      std::filesystem::create_symlink(folder_ / "elsewhere.exe", programs / name);
      break;
    case Entry::LinkToFolder:
      std::filesystem::create_directory_symlink(folder_ / "elsewhere", programs / name);
      break;
    case Entry::BrokenLink:
      std::filesystem::create_symlink(folder_ / "gone.exe", programs / name);
      break;
    }
  }
  // Only LOCALAPPDATA points at the scratch folder; the home "/nonexistent" keeps the lookup away
  // from the real user's files.
  const Environment with_folder{std::nullopt, folder_.string(), {"/nonexistent", ""}};
  const auto found = installed_app(with_folder, shell::System::Linux);
  // An empty expected name means no program is found; otherwise the found path must be that name
  // inside the program folder.
  EXPECT_EQ(found ? found->string() : "",
            GetParam().expected.empty() ? "" : (programs / GetParam().expected).string());
}

constexpr const char* upper = "Vantorine Connect.exe";
constexpr const char* lower = "vantorine-connect.exe";

// "Vantorine Connect.exe" is tried before "vantorine-connect.exe", and each must be a regular file
// after following links. A folder, a link to a folder or a broken link is skipped, and the next
// name is tried. Names match exactly, so no other case or spelling counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledApp,
    testing::Values(
        ProgramCase{"Neither", {}, ""},
        ProgramCase{"BothPreferTheFirstName", {{lower, Entry::File}, {upper, Entry::File}}, upper},
        ProgramCase{"OnlyTheSecondName", {{lower, Entry::File}}, lower},
        ProgramCase{"FolderIsNoProgram", {{upper, Entry::Folder}, {lower, Entry::File}}, lower},
        ProgramCase{"LinkToAFileCounts", {{upper, Entry::LinkToFile}}, upper},
        ProgramCase{"LinkToAFolderDoesNot", {{upper, Entry::LinkToFolder}}, ""},
        ProgramCase{"BrokenLinkDoesNot", {{upper, Entry::BrokenLink}, {lower, Entry::File}}, lower},
        ProgramCase{"OtherNamesDoNot",
                    {{"Vantorine Connect", Entry::File},
                     {"vantorine-connect", Entry::File},
                     {"VANTORINE-CONNECT.EXE", Entry::File}},
                    ""}),
    [](const auto& test) { return std::string(test.param.name); });

// The commands' decisions

template <class T> T run_task(asio::awaitable<T> task) {
  // Runs one awaitable to completion on a private io_context on the calling thread and returns its
  // value.
  asio::io_context context;
  // Held as an optional because T need not be default-constructible; it is set only when the task
  // completes.
  std::optional<T> result;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto running_task = std::move(task);
        // The awaitable is moved into the coroutine's frame and awaited as an rvalue, as asio
        // awaitables require.
        result = co_await std::move(running_task);
      },
      asio::detached);
  // Returns once the spawned coroutine and all work it started have finished.
  context.run();
  return std::move(*result);
}

// Each test gets a scratch folder with a connect home ("home") and a LOCALAPPDATA folder ("local")
// holding an empty program folder.
class Decisions : public testing::Test {
protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("connect-decisions-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(folder_ / "local" / "Vantorine Connect");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  [[nodiscard]] Environment here() const {
    // Points the connect home and LOCALAPPDATA at the scratch folder; the home "/nonexistent"
    // keeps the real user's folders out.
    return {(folder_ / "home").string(), (folder_ / "local").string(), {"/nonexistent", ""}};
  }
  // Writes a program with the given text into the program folder; the default is a shell script
  // header with no commands.
  void install(const std::string& name, const std::string& text = "#!/bin/sh\n") const {
    const auto path = folder_ / "local" / "Vantorine Connect" / name;
    std::ofstream(path) << text;
    // Sets exactly owner read, write and execute, so the file can be started as a program.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  std::filesystem::path folder_;
};

TEST_F(Decisions, StatusOnMacOSIsUnsupportedWhateverIsThere) {
  install("Vantorine Connect.exe");
  EXPECT_EQ(run_task(status(here(), shell::System::MacOS)), ConnectStatus::Unsupported);
  // The same installed program reads as Installed on Linux, so Unsupported on macOS comes from the
  // system alone.
  EXPECT_EQ(run_task(status(here(), shell::System::Linux)), ConnectStatus::Installed);
}

TEST_F(Decisions, ADaemonFileWithARefusedAddressIsNoDaemon) {
  // Port 9 on localhost would refuse at once; the address is refused before.
  std::ofstream(folder_ / "home" / "daemon.json") << R"({"pid": 1, "url": "http://localhost:9/"})";
  // running() returns nullopt for a file whose address daemon_url refuses; with no program
  // installed the status is Missing.
  EXPECT_EQ(run_task(running(folder_ / "home")), std::nullopt);
  EXPECT_EQ(run_task(status(here(), shell::System::Linux)), ConnectStatus::Missing);
}

// A daemon.json that isn't a regular file must count as no daemon.
TEST_F(Decisions, ADaemonFileThatIsAFolderOrAPipeIsNoDaemon) {
  std::filesystem::create_directories(folder_ / "home" / "daemon.json");
  EXPECT_EQ(run_task(running(folder_ / "home")), std::nullopt);
  std::filesystem::remove(folder_ / "home" / "daemon.json");
  // A FIFO with no writer would block a plain open for reading; the test can finish only if
  // running() declines it without hanging.
  ASSERT_EQ(::mkfifo((folder_ / "home" / "daemon.json").c_str(), 0600), 0);
  EXPECT_EQ(run_task(running(folder_ / "home")), std::nullopt);
}

// open starts the program on macOS as well, although status reports Unsupported there.
TEST_F(Decisions, OpenStartsTheProgramOnMacOSToo) {
  const auto record = folder_ / "started";
  // The script creates a record file, so its start can be seen from the test.
  install("vantorine-connect.exe", "#!/bin/sh\ntouch '" + record.string() + "'\n");
  EXPECT_EQ(run_task(open(here(), shell::System::MacOS)), (std::expected<void, std::string>{}));
  // Polls for up to 1000 × 10 ms = 10 s, since open returns without waiting for the program.
  for (int i = 0; i < 1000 && !std::filesystem::exists(record); ++i) {
    ::usleep(10'000); // waits for the program, not for a speed
  }
  EXPECT_TRUE(std::filesystem::exists(record));
}

TEST_F(Decisions, OpenReportsAProgramThatCannotStart) {
  // The file is executable but has no interpreter line, so the exec call fails.
  install("Vantorine Connect.exe", "no interpreter line\n");
  const auto path = folder_ / "local" / "Vantorine Connect" / "Vantorine Connect.exe";
  // The error names the program's full path and the system's text for the exec failure.
  EXPECT_EQ(run_task(open(here(), shell::System::Linux)),
            std::unexpected("couldn't start " + path.string() + ": Exec format error"));
}

// With neither program name present, open fails with this fixed message.
TEST_F(Decisions, OpenWithNeitherIsNotOnThisComputer) {
  EXPECT_EQ(run_task(open(here(), shell::System::Linux)),
            std::unexpected(std::string("Vantorine Connect isn't on this computer")));
}

} // namespace
} // namespace vantorine::connect
