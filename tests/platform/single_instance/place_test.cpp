/*
 * Checks socket_name, which turns an identifier into a file name by replacing dots and hyphens
 * with underscores and adding "_si.sock", and socket_path, which picks the folder for that socket.
 * Each case prepares a runtime and a temp folder under a fresh root and states the expected folder
 * or a refusal. An absolute, existing, private runtime folder of the given user is used; otherwise
 * a private folder under temp named after the identifier and uid is used or made. A place under
 * temp that is open to others, a link, a file or owned by someone else is refused, and so is a
 * path too long for a socket.
 */
#include "platform/single_instance/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace platform::single_instance {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view identifier = "app.example-x.desktop";
constexpr std::string_view name = "app_example_x_desktop_si.sock";

TEST(SocketName, ReplacesDotsAndHyphens) {
  EXPECT_EQ(socket_name("app.vantorine.desktop"), "app_vantorine_desktop_si.sock");
  EXPECT_EQ(socket_name(identifier), name);
}

// A test folder: "runtime" and "temp" inside it.
struct Folders {
  // The mkdtemp folder that TearDown removes whole.
  fs::path root;
  fs::path runtime;
  fs::path temp;
  fs::path own; // the place under temp
};

struct PlaceCase {
  const char* name;
  // Prepares the folders; returns the inputs.
  std::function<PlaceInputs(const Folders&)> prepare;
  // The expected socket's folder, or nothing for a refusal.
  std::function<std::optional<fs::path>(const Folders&)> folder;
};

class SocketPath : public testing::TestWithParam<PlaceCase> {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/si-place-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folders_.root = pattern;
    folders_.runtime = folders_.root / "runtime";
    folders_.temp = folders_.root / "temp";
    // Named the way socket_path names its fallback, from the identifier and the effective uid.
    folders_.own = folders_.temp / ("app_example_x_desktop-" + std::to_string(::geteuid()));
    fs::create_directory(folders_.runtime);
    // create_directory's mode depends on the umask, so the runtime folder is then set to 0700 to
    // count as private.
    fs::create_directory(folders_.temp);
    ::chmod(folders_.runtime.c_str(), 0700);
  }
  void TearDown() override { fs::remove_all(folders_.root); }

  Folders folders_;
};

PlaceInputs inputs(const Folders& folders, std::optional<std::string> runtime) {
  // The effective uid is the user, so every folder this process makes belongs to the user asked
  // for unless a case changes it.
  return PlaceInputs{std::move(runtime), folders.temp, ::geteuid()};
}

TEST_P(SocketPath, IsInAPlaceOfTheUsersOwn) {
  const auto& param = GetParam();
  const auto given = param.prepare(folders_);
  const auto path = socket_path(identifier, given);
  const auto folder = param.folder(folders_);
  if (!folder) {
    // *path is printed only if socket_path wrongly returned one.
    EXPECT_FALSE(path.has_value()) << *path;
    return;
  }
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, *folder / name);
  struct stat status {};
  ASSERT_EQ(::lstat(folder->c_str(), &status), 0);
  // The chosen folder itself, not followed if it were a link, must have no group or other
  // permission bits.
  EXPECT_EQ(status.st_mode & 077, 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Places, SocketPath,
    testing::Values(
        PlaceCase{"RuntimeDirectory",
                  [](const Folders& f) { return inputs(f, f.runtime.string()); },
                  [](const Folders& f) { return std::optional(f.runtime); }},
        PlaceCase{"NoRuntimeDirectoryMakesAPrivateOneUnderTemp",
                  [](const Folders& f) { return inputs(f, std::nullopt); },
                  [](const Folders& f) { return std::optional(f.own); }},
        PlaceCase{"RuntimeDirectoryOpenToOthers",
                  [](const Folders& f) {
                    ::chmod(f.runtime.c_str(), 0755);
                    // Mode 0755 opens the runtime folder to others, so socket_path passes it over
                    // for the place under temp.
                    return inputs(f, f.runtime.string());
                  },
                  [](const Folders& f) { return std::optional(f.own); }},
        PlaceCase{"RuntimeDirectoryOfAnotherUser",
                  [](const Folders& f) {
                    auto given = inputs(f, f.runtime.string());
                    // Asking for the next uid makes the private runtime folder belong to someone
                    // else, so socket_path turns to temp.
                    ++given.user;
                    ::mkdir(
                        (f.temp / ("app_example_x_desktop-" + std::to_string(given.user))).c_str(),
                        0700);
                    return given;
                  },
                  // The folder under temp was made by this user, not the one asked for.
                  [](const Folders&) { return std::optional<fs::path>(); }},
        PlaceCase{"RelativeRuntimeDirectory", [](const Folders& f) { return inputs(f, "runtime"); },
                  [](const Folders& f) { return std::optional(f.own); }},
        PlaceCase{"MissingRuntimeDirectory",
                  [](const Folders& f) { return inputs(f, (f.root / "gone").string()); },
                  [](const Folders& f) { return std::optional(f.own); }},
        PlaceCase{"PlaceUnderTempOpenToOthers",
                  [](const Folders& f) {
                    ::mkdir(f.own.c_str(), 0700);
                    ::chmod(f.own.c_str(), 0777);
                    // mkdir's mode is masked by the umask, so chmod sets 0777 exactly; socket_path
                    // refuses the place rather than tightening it.
                    return inputs(f, std::nullopt);
                  },
                  [](const Folders&) { return std::optional<fs::path>(); }},
        PlaceCase{"PlaceUnderTempIsALink",
                  [](const Folders& f) {
                    // The link points at a private folder, yet a link in that place is still
                    // refused.
                    fs::create_directory_symlink(f.runtime, f.own);
                    return inputs(f, std::nullopt);
                  },
                  [](const Folders&) { return std::optional<fs::path>(); }},
        PlaceCase{"PlaceUnderTempIsAFile",
                  [](const Folders& f) {
                    ::close(::open(f.own.c_str(), O_CREAT | O_WRONLY, 0600));
                    // A plain file where the folder should be is refused, not replaced.
                    return inputs(f, std::nullopt);
                  },
                  [](const Folders&) { return std::optional<fs::path>(); }},
        PlaceCase{"PathTooLongForASocket",
                  [](const Folders& f) {
                    // A folder name of 120 characters plus the socket name is more than
                    // sockaddr_un's sun_path holds, and socket_path refuses instead of falling
                    // back to temp.
                    const auto deep = f.runtime / std::string(120, 'd');
                    fs::create_directory(deep);
                    ::chmod(deep.c_str(), 0700);
                    return inputs(f, deep.string());
                  },
                  [](const Folders&) { return std::optional<fs::path>(); }}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace platform::single_instance
