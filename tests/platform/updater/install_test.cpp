#include "platform/updater/detail/install.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

namespace {

namespace fs = std::filesystem;
using namespace platform::updater::detail;
using updater_test::Entry;
using Kind = updater_test::Entry::Kind;

const std::vector<Entry> new_bundle_entries = {
    {Kind::Directory, "Whatever Name.app/", "", 0700},
    {Kind::Directory, "Whatever Name.app/Contents/", "", 0755},
    {Kind::Directory, "Whatever Name.app/Contents/MacOS/", "", 0755},
    {Kind::File, "Whatever Name.app/Contents/MacOS/run", "#!/bin/sh\n", 0755},
    {Kind::File, "Whatever Name.app/Contents/Info.plist", "new", 0600},
    {Kind::Symlink, "Whatever Name.app/Contents/current", "MacOS/run", 0777},
    {Kind::Hardlink, "Whatever Name.app/Contents/Info.copy",
     "Whatever Name.app/Contents/Info.plist", 0644},
    {Kind::Directory, "Whatever Name.app/Contents/Locked/", "", 0500},
};

class InstallTest : public testing::Test {
protected:
  updater_test::TempDir root;
  fs::path apps = root.path() / "apps";
  fs::path bundle = apps / "App.app";
  fs::path temp = root.path() / "tmp";
  fs::path home = root.path() / "home";

  void SetUp() override {
    fs::create_directories(temp);
    fs::create_directories(home);
    make_old_bundle(bundle);
  }

  static void make_old_bundle(const fs::path& path) {
    updater_test::write_text(path / "Contents/Info.plist", "old");
    updater_test::write_text(path / "Contents/old-only", "old");
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  }

  static bool holds_old_bundle(const fs::path& path) {
    return updater_test::read_text(path / "Contents/Info.plist") == "old" &&
           fs::exists(path / "Contents/old-only");
  }

  static bool holds_new_bundle(const fs::path& path) {
    return updater_test::read_text(path / "Contents/Info.plist") == "new" &&
           !fs::exists(path / "Contents/old-only");
  }

  [[nodiscard]] std::expected<void, std::string> install(const std::vector<std::byte>& package,
                                                         BundleMoves* moves = nullptr,
                                                         fs::path bundle_path = {}) const {
    return install_bundle(bundle_path.empty() ? bundle : bundle_path, package,
                          InstallContext{moves, temp, home});
  }
};

TEST_F(InstallTest, ExchangesTheBundleAtomically) {
  const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  auto installed = install(updater_test::make_package(new_bundle_entries));
  ASSERT_TRUE(installed) << installed.error();

  EXPECT_TRUE(holds_new_bundle(bundle));
  EXPECT_GT(fs::last_write_time(bundle), before);
  EXPECT_EQ(fs::status(bundle).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(bundle / "Contents/MacOS/run").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(bundle / "Contents/Info.plist").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(bundle / "Contents/Locked").permissions(), fs::perms(0500));
  EXPECT_EQ(fs::read_symlink(bundle / "Contents/current"), "MacOS/run");
  EXPECT_TRUE(fs::equivalent(bundle / "Contents/Info.copy", bundle / "Contents/Info.plist"));
  EXPECT_TRUE(updater_test::names_in(temp).empty());
  EXPECT_EQ(updater_test::names_in(apps), std::vector<std::string>{"App.app"});
}

TEST_F(InstallTest, BundlePathWithTrailingSlash) {
  auto installed =
      install(updater_test::make_package(new_bundle_entries), nullptr, bundle.string() + "/");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(holds_new_bundle(bundle));
}

TEST_F(InstallTest, MissingBundleFailsWithTheSystemText) {
  auto installed =
      install(updater_test::make_package(new_bundle_entries), nullptr, apps / "Gone.app");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "No such file or directory");
  EXPECT_TRUE(updater_test::names_in(temp).empty());
}

// Packages that must not be installed -------------------------------------------

struct PackageCase {
  friend void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::function<std::vector<std::byte>()> package;
  std::string error; // the error's beginning
};

class RefusedPackageTest : public InstallTest, public testing::WithParamInterface<PackageCase> {};

TEST_P(RefusedPackageTest, NothingIsInstalled) {
  auto installed = install(GetParam().package());
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with(GetParam().error)) << installed.error();
  EXPECT_TRUE(holds_old_bundle(bundle));
  EXPECT_TRUE(updater_test::names_in(temp).empty());
  EXPECT_EQ(updater_test::names_in(apps), std::vector<std::string>{"App.app"});
  EXPECT_FALSE(fs::exists(root.path() / "evil"));
}

std::function<std::vector<std::byte>()> with(std::vector<Entry> extra) {
  return [extra] {
    auto entries = new_bundle_entries;
    entries.insert(entries.end(), extra.begin(), extra.end());
    return updater_test::make_package(entries);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPackageTest,
    testing::Values(
        PackageCase{"AbsolutePath", with({{Kind::File, "/tmp/evil", "x"}}),
                    "the archive entry /tmp/evil leads outside the bundle"},
        PackageCase{"DotDot", with({{Kind::File, "top/Contents/../../../evil", "x"}}),
                    "the archive entry top/Contents/../../../evil leads outside the bundle"},
        PackageCase{"DotDotThatStaysInside", with({{Kind::File, "top/Contents/../x", "x"}}),
                    "the archive entry top/Contents/../x leads outside the bundle"},
        PackageCase{"SymlinkAbsolute", with({{Kind::Symlink, "top/Contents/etc", "/etc"}}),
                    "the archive entry top/Contents/etc links to /etc, outside the bundle"},
        PackageCase{"SymlinkClimbing", with({{Kind::Symlink, "top/Contents/up", "../../evil"}}),
                    "the archive entry top/Contents/up links to ../../evil, outside the bundle"},
        PackageCase{"SymlinkClimbingAfterDescending",
                    with({{Kind::Symlink, "top/l", "Contents/../../evil"}}),
                    "the archive entry top/l links to Contents/../../evil, outside the bundle"},
        PackageCase{"HardlinkOutside",
                    with({{Kind::Hardlink, "top/Contents/passwd", "top/../../etc/passwd"}}),
                    "the archive entry top/Contents/passwd links to top/../../etc/passwd"},
        PackageCase{"HardlinkToTheBundleItself", with({{Kind::Hardlink, "top/x", "top"}}),
                    "the archive entry top/x links to top"},
        PackageCase{"WritingThroughALink",
                    with({{Kind::Symlink, "top/Contents/alias", "MacOS"},
                          {Kind::File, "top/Contents/alias/evil", "x"}}),
                    "Cannot extract through symlink"},
        PackageCase{
            "Fifo", with({{Kind::Fifo, "top/Contents/pipe", ""}}),
            "the archive entry top/Contents/pipe is neither a file, a directory nor a link"},
        PackageCase{"NotAnArchive",
                    [] { return updater_test::bytes_of("signed, but not a gzip tar archive"); },
                    "Unrecognized archive format"},
        PackageCase{"TruncatedArchive",
                    [] {
                      auto bytes = updater_test::make_package(new_bundle_entries);
                      bytes.resize(bytes.size() / 2);
                      return bytes;
                    },
                    "truncated gzip input"},
        PackageCase{"GzipOfText",
                    [] {
                      // gzip of "hello"
                      return updater_test::bytes_of(std::string_view(
                          "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9"
                          "\x07\x00\x86\xa6\x10\x36\x05\x00\x00\x00",
                          25));
                    },
                    "Unrecognized archive format"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(InstallTest, LinksThatStayInsideAreKept) {
  auto installed = install(
      updater_test::make_package({{Kind::Directory, "top/", "", 0755},
                                  {Kind::File, "top/Contents/Info.plist", "new"},
                                  {Kind::Symlink, "top/Contents/Frameworks/up", "../Info.plist"},
                                  {Kind::Symlink, "top/Contents/self", "."}}));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(updater_test::read_text(bundle / "Contents/Frameworks/up"), "new");
}

// Working areas on other devices ----------------------------------------------------

TEST_F(InstallTest, TempOnAnotherDeviceUsesTheBundlesFolder) {
  updater_test::TmpfsMount other;
  if (!other.mounted()) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  auto installed = install_bundle(bundle, updater_test::make_package(new_bundle_entries),
                                  InstallContext{nullptr, other.path(), home});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(holds_new_bundle(bundle));
  EXPECT_EQ(updater_test::names_in(apps), std::vector<std::string>{"App.app"});
  EXPECT_TRUE(updater_test::names_in(other.path()).empty());
}

TEST_F(InstallTest, NoWorkingAreaOnTheBundlesDevice) {
  updater_test::TmpfsMount mounted_bundle;
  if (!mounted_bundle.mounted()) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  make_old_bundle(mounted_bundle.path());
  auto installed =
      install_bundle(mounted_bundle.path(), updater_test::make_package(new_bundle_entries),
                     InstallContext{nullptr, temp, home});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "temp directory is not on the same mount point as the app");
  EXPECT_TRUE(holds_old_bundle(mounted_bundle.path()));
  EXPECT_TRUE(updater_test::names_in(temp).empty());
}

TEST_F(InstallTest, ReadOnlyLocationChangesNothing) {
  updater_test::TmpfsMount volume;
  if (!volume.mounted()) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  const auto read_only_bundle = volume.path() / "App.app";
  make_old_bundle(read_only_bundle);
  ASSERT_TRUE(volume.make_read_only());
  auto installed = install_bundle(read_only_bundle, updater_test::make_package(new_bundle_entries),
                                  InstallContext{nullptr, temp, home});
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Read-only file system");
  EXPECT_TRUE(holds_old_bundle(read_only_bundle));
  EXPECT_EQ(updater_test::names_in(volume.path()), std::vector<std::string>{"App.app"});
  EXPECT_TRUE(updater_test::names_in(temp).empty());
}

// Failing moves -------------------------------------------------------------------

// Fails the exchange and chosen renames (by call number); the rest are real.
class ScriptedMoves : public BundleMoves {
public:
  std::optional<std::errc> exchange_error;
  std::vector<std::optional<std::errc>> rename_errors;
  std::vector<std::pair<fs::path, fs::path>> renames;
  int privileged_calls = 0;

protected:
  std::error_code exchange_impl(const fs::path& first, const fs::path& second) override {
    if (exchange_error) {
      return std::make_error_code(*exchange_error);
    }
    return BundleMoves::exchange_impl(first, second);
  }
  std::error_code rename_impl(const fs::path& from, const fs::path& to) override {
    const auto call = renames.size();
    renames.emplace_back(from, to);
    if (call < rename_errors.size() && rename_errors[call]) {
      return std::make_error_code(*rename_errors[call]);
    }
    return BundleMoves::rename_impl(from, to);
  }
  std::expected<void, std::string> privileged_swap_impl(const fs::path& a, const fs::path& b,
                                                        const fs::path& c) override {
    ++privileged_calls;
    return BundleMoves::privileged_swap_impl(a, b, c);
  }
};

enum class Left { New, Old, KeptNext, KeptHome, KeptInTemp };

struct MovesCase {
  friend void PrintTo(const MovesCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::optional<std::errc> exchange_error;
  std::vector<std::optional<std::errc>> rename_errors; // away, in, back, next to it, home
  std::string error;                                   // empty: success
  Left left;
  bool takes_kept_name = false; // "App (previous version).app" exists already
};

class MovesTest : public InstallTest, public testing::WithParamInterface<MovesCase> {};

TEST_P(MovesTest, InstalledPathHoldsAWholeBundleOrTheOldOneIsKept) {
  const auto& c = GetParam();
  const auto kept_next = apps / "App (previous version).app";
  if (c.takes_kept_name) {
    updater_test::write_text(kept_next / "someone-elses", "x");
  }
  ScriptedMoves moves;
  moves.exchange_error = c.exchange_error;
  moves.rename_errors = c.rename_errors;
  auto installed = install(updater_test::make_package(new_bundle_entries), &moves);

  fs::path kept;
  if (c.left == Left::KeptNext) {
    kept = kept_next;
  } else if (c.left == Left::KeptHome) {
    kept = home / "App (previous version).app";
  } else if (c.left == Left::KeptInTemp) {
    ASSERT_GE(moves.renames.size(), 1u);
    kept = moves.renames[0].second;
  }
  if (c.error.empty()) {
    ASSERT_TRUE(installed) << installed.error();
  } else {
    ASSERT_FALSE(installed);
    const auto expected = kept.empty() ? c.error : c.error + kept.string();
    EXPECT_EQ(installed.error(), expected);
  }
  switch (c.left) {
  case Left::New:
    EXPECT_TRUE(holds_new_bundle(bundle));
    break;
  case Left::Old:
    EXPECT_TRUE(holds_old_bundle(bundle));
    break;
  case Left::KeptNext:
  case Left::KeptHome:
  case Left::KeptInTemp:
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_TRUE(holds_old_bundle(kept));
    break;
  }
  // Only the directory that holds the kept bundle may stay behind.
  if (c.left == Left::KeptInTemp) {
    EXPECT_EQ(updater_test::names_in(temp).size(), 1u);
  } else {
    EXPECT_TRUE(updater_test::names_in(temp).empty());
  }
}

constexpr auto kept_error =
    "failed to install the update and to restore the previous app, which was left at ";
constexpr auto io = std::errc::io_error;

INSTANTIATE_TEST_SUITE_P(
    Table, MovesTest,
    testing::Values(
        MovesCase{"ExchangeWorks", std::nullopt, {}, "", Left::New},
        MovesCase{"ExchangeUnsupportedRenamesWork", std::errc::invalid_argument, {}, "", Left::New},
        MovesCase{"MovingAwayFails",
                  std::errc::invalid_argument,
                  {std::errc::cross_device_link},
                  "Invalid cross-device link",
                  Left::Old},
        MovesCase{"MovingInFailsAndIsUndone",
                  std::errc::invalid_argument,
                  {std::nullopt, io},
                  "Input/output error",
                  Left::Old},
        MovesCase{"MovingInAndBackFail",
                  std::errc::invalid_argument,
                  {std::nullopt, io, io},
                  kept_error,
                  Left::KeptNext},
        MovesCase{"KeptNameTaken",
                  std::errc::invalid_argument,
                  {std::nullopt, io, io},
                  kept_error,
                  Left::KeptHome,
                  true},
        MovesCase{"KeptNameAndHomeFail",
                  std::errc::invalid_argument,
                  {std::nullopt, io, io, io, io},
                  kept_error,
                  Left::KeptInTemp},
        MovesCase{"ExchangeNotPermitted",
                  std::errc::permission_denied,
                  {},
                  "Failed to move the new app into place",
                  Left::Old},
        MovesCase{"MovingAwayNotPermitted",
                  std::errc::invalid_argument,
                  {std::errc::operation_not_permitted},
                  "Failed to move the new app into place",
                  Left::Old},
        MovesCase{"MovingInNotPermittedAndUndone",
                  std::errc::invalid_argument,
                  {std::nullopt, std::errc::permission_denied},
                  "Failed to move the new app into place",
                  Left::Old}),
    [](const auto& param_info) { return param_info.param.name; });

} // namespace
