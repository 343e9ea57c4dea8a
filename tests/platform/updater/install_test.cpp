/*
 * Tests for install_bundle, which unpacks a downloaded gzip tar package into a working area and
 * swaps the result into an existing app bundle path. The fixture creates a temporary root holding
 * apps/App.app, marked as the old bundle by an Info.plist reading "old" and an old-only file, plus
 * tmp and home folders that go into InstallContext. The tests cover good packages, refused
 * packages, failing moves, failed flushes, injected write faults, full disks, size limits and a
 * killed process. In each case the installed path must hold the whole old bundle or the whole new
 * one, and the working area must be left empty. BundleMoves subclasses override its protected
 * _impl hooks to inject errors or record the order of calls, then delegate to the base class for
 * the real work.
 */
#include "platform/updater/detail/install.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace platform::updater::detail;
using updater_test::Entry;
using Kind = updater_test::Entry::Kind;

// The new package's entries. They sit under a single top folder with an arbitrary name, so the
// tests show that the installed path keeps its own name whatever the archive calls its top folder.
// The entries include a file, a symlink, a hard link and a 0500 folder. The top folder is listed
// as 0700, yet the installed folder is expected to be 0755.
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

// Shared fixture. Every path derives from root, and members are initialised in declaration order,
// so root must stay declared first.
class InstallTest : public testing::Test {
protected:
  updater_test::TempDir root;
  fs::path apps = root.path() / "apps";
  fs::path bundle = apps / "App.app";
  fs::path temp = root.path() / "tmp";
  fs::path home = root.path() / "home";

  // The old bundle is rebuilt before every test, so each case starts from the same old tree.
  void SetUp() override {
    fs::create_directories(temp);
    fs::create_directories(home);
    make_old_bundle(bundle);
  }

  // Marks the folder as old through its content and through a file the new package lacks. The
  // folder's time is also set back 400 days (24 × 400 hours), so a fresh time later proves the
  // folder itself was replaced.
  static void make_old_bundle(const fs::path& path) {
    updater_test::write_text(path / "Contents/Info.plist", "old");
    updater_test::write_text(path / "Contents/old-only", "old");
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  }

  static bool holds_old_bundle(const fs::path& path) {
    return updater_test::read_text(path / "Contents/Info.plist") == "old" &&
           fs::exists(path / "Contents/old-only");
  }

  // Requiring old-only to be gone means that new files merely copied over the old folder would
  // fail this check.
  static bool holds_new_bundle(const fs::path& path) {
    return updater_test::read_text(path / "Contents/Info.plist") == "new" &&
           !fs::exists(path / "Contents/old-only");
  }

  // The package as a download leaves it: a file.
  [[nodiscard]] fs::path package_file(const std::vector<std::byte>& package) const {
    // Every call writes to the same path, so each install reads only the latest package.
    const auto path = root.path() / "package.tar.gz";
    updater_test::write_bytes(path, package);
    return path;
  }

  // An empty bundle_path selects the fixture's bundle. A null moves pointer is passed through
  // unchanged in InstallContext.
  [[nodiscard]] std::expected<void, std::string> install(const std::vector<std::byte>& package,
                                                         BundleMoves* moves = nullptr,
                                                         fs::path bundle_path = {}) const {
    return install_bundle(bundle_path.empty() ? bundle : bundle_path, package_file(package),
                          InstallContext{moves, temp, home});
  }
};

TEST_F(InstallTest, ExchangesTheBundleAtomically) {
  const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  auto installed = install(updater_test::make_package(new_bundle_entries));
  ASSERT_TRUE(installed) << installed.error();

  EXPECT_TRUE(holds_new_bundle(bundle));
  // The folder was backdated by 400 days, so a time within the last minute shows the new folder is
  // in place.
  EXPECT_GT(fs::last_write_time(bundle), before);
  EXPECT_EQ(fs::status(bundle).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(bundle / "Contents/MacOS/run").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(bundle / "Contents/Info.plist").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(bundle / "Contents/Locked").permissions(), fs::perms(0500));
  EXPECT_EQ(fs::read_symlink(bundle / "Contents/current"), "MacOS/run");
  // equivalent() is true only when both names refer to the same file, which confirms the hard link
  // survived unpacking.
  EXPECT_TRUE(fs::equivalent(bundle / "Contents/Info.copy", bundle / "Contents/Info.plist"));
  // An empty temp and apps holding only App.app mean no working copy and no backup were left after
  // a success.
  EXPECT_TRUE(updater_test::names_in(temp).empty());
  EXPECT_EQ(updater_test::names_in(apps), std::vector<std::string>{"App.app"});
  // Modification times come from the archive.
  for (const auto* name : {"Contents/Info.plist", "Contents/MacOS/run", "Contents/MacOS"}) {
    struct stat status {};
    ASSERT_EQ(::stat((bundle / name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, 1000000000) << name;
  }
}

TEST_F(InstallTest, BundlePathWithTrailingSlash) {
  // The trailing slash must still name the same bundle, not an entry inside it.
  auto installed =
      install(updater_test::make_package(new_bundle_entries), nullptr, bundle.string() + "/");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(holds_new_bundle(bundle));
}

TEST_F(InstallTest, MissingBundleFailsWithTheSystemText) {
  auto installed =
      install(updater_test::make_package(new_bundle_entries), nullptr, apps / "Gone.app");
  ASSERT_FALSE(installed);
  // The error is the plain system text for a missing path, with nothing added. Nothing may be
  // created in temp before that check fails.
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

// Combines the fixture with a PackageCase parameter, so each refused package runs against a fresh
// old bundle.
class RefusedPackageTest : public InstallTest, public testing::WithParamInterface<PackageCase> {};

TEST_P(RefusedPackageTest, NothingIsInstalled) {
  auto installed = install(GetParam().package());
  ASSERT_FALSE(installed);
  // Only the message's beginning is checked, because some of it comes from the unpacking library.
  EXPECT_TRUE(installed.error().starts_with(GetParam().error)) << installed.error();
  EXPECT_TRUE(holds_old_bundle(bundle));
  EXPECT_TRUE(updater_test::names_in(temp).empty());
  EXPECT_EQ(updater_test::names_in(apps), std::vector<std::string>{"App.app"});
  // A file named evil directly under root would mean an entry escaped the working area.
  EXPECT_FALSE(fs::exists(root.path() / "evil"));
}

// Returns a factory that appends extra entries to the good bundle's entries. The vector is copied
// into the lambda so it outlives this call, and the package is built only when the test body runs.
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
        // Found while fuzzing unpacking: links that read as inside, but lead
        // out through another link.
        PackageCase{"SymlinkClimbingThroughALink",
                    with({{Kind::Symlink, "top/Contents/MacOS/root", "../.."},
                          {Kind::Symlink, "top/parent", "Contents/MacOS/root/.."}}),
                    "the archive entry top/parent links to Contents/MacOS/root/.., outside the "
                    "bundle"},
        PackageCase{"HardlinkToASymlink",
                    with({{Kind::Symlink, "top/Contents/MacOS/root", "../.."},
                          {Kind::Hardlink, "top/parent", "top/Contents/MacOS/root"}}),
                    "the archive entry top/parent links to top/Contents/MacOS/root, which is not "
                    "a file"},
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
                      // Halving the bytes cuts the gzip stream short, so decompression ends early
                      // and no complete tree can be produced.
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
  // These links resolve inside the top folder. From Frameworks, "../Info.plist" reaches
  // Contents/Info.plist, and "." names its own folder. The Frameworks folder has no entry of its
  // own.
  auto installed = install(
      updater_test::make_package({{Kind::Directory, "top/", "", 0755},
                                  {Kind::File, "top/Contents/Info.plist", "new"},
                                  {Kind::Symlink, "top/Contents/Frameworks/up", "../Info.plist"},
                                  {Kind::Symlink, "top/Contents/self", "."}}));
  ASSERT_TRUE(installed) << installed.error();
  // Reading through the link yields the new Info.plist's content, which shows the link was kept as
  // written.
  EXPECT_EQ(updater_test::read_text(bundle / "Contents/Frameworks/up"), "new");
}

// Working areas on other devices ----------------------------------------------------

TEST_F(InstallTest, TempOnAnotherDeviceUsesTheBundlesFolder) {
  // With temp on another device, the install must fall back to a working area on the bundle's own
  // device. The test expects that area to be gone afterwards and the tmpfs to be left empty.
  updater_test::TmpfsMount other;
  if (!other.mounted()) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  auto installed =
      install_bundle(bundle, package_file(updater_test::make_package(new_bundle_entries)),
                     InstallContext{nullptr, other.path(), home});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(holds_new_bundle(bundle));
  EXPECT_EQ(updater_test::names_in(apps), std::vector<std::string>{"App.app"});
  EXPECT_TRUE(updater_test::names_in(other.path()).empty());
}

TEST_F(InstallTest, NoWorkingAreaOnTheBundlesDevice) {
  // Here the bundle is the tmpfs mount point itself. Neither temp nor any place next to the bundle
  // shares its device, so the install must stop before touching the bundle.
  updater_test::TmpfsMount mounted_bundle;
  if (!mounted_bundle.mounted()) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  make_old_bundle(mounted_bundle.path());
  auto installed = install_bundle(mounted_bundle.path(),
                                  package_file(updater_test::make_package(new_bundle_entries)),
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
  // Made read-only only after the old bundle is written, so the failure comes from the install's
  // own writes.
  ASSERT_TRUE(volume.make_read_only());
  auto installed =
      install_bundle(read_only_bundle, package_file(updater_test::make_package(new_bundle_entries)),
                     InstallContext{nullptr, temp, home});
  ASSERT_FALSE(installed);
  // The exact system text for a read-only file system, and the volume still lists only App.app.
  EXPECT_EQ(installed.error(), "Read-only file system");
  EXPECT_TRUE(holds_old_bundle(read_only_bundle));
  EXPECT_EQ(updater_test::names_in(volume.path()), std::vector<std::string>{"App.app"});
  EXPECT_TRUE(updater_test::names_in(temp).empty());
}

// Failing moves -------------------------------------------------------------------

// Fails the exchange and chosen renames (by call number); the rest are real.
class ScriptedMoves : public BundleMoves {
public:
  // When set, every exchange attempt returns this error without calling the base class.
  std::optional<std::errc> exchange_error;
  // Indexed by the number of the rename call. An empty slot, or an index past the end, lets the
  // real rename run.
  std::vector<std::optional<std::errc>> rename_errors;
  // Each attempt is logged, including the failed ones, so an index here matches the call number
  // used for rename_errors.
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
    // The call number is taken before the attempt is recorded, so the first rename is call 0.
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

// Where the old bundle is expected to end up: replaced by the new one, still in place, or kept
// next to the installed path, in home or in the working area.
enum class Left { New, Old, KeptNext, KeptHome, KeptInTemp };

struct MovesCase {
  friend void PrintTo(const MovesCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::optional<std::errc> exchange_error;
  std::vector<std::optional<std::errc>> rename_errors; // away, in, back, next to it, home
  std::string error;                                   // empty: success
  // Also selects which path the error message must end with.
  Left left;
  bool takes_kept_name = false; // "App (previous version).app" exists already
};

class MovesTest : public InstallTest, public testing::WithParamInterface<MovesCase> {};

TEST_P(MovesTest, InstalledPathHoldsAWholeBundleOrTheOldOneIsKept) {
  const auto& c = GetParam();
  const auto kept_next = apps / "App (previous version).app";
  if (c.takes_kept_name) {
    // A file inside the "previous version" name occupies it, so the installer has to keep the old
    // bundle in home instead.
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
    // The first rename moves the old bundle away into the working area. When every later rename
    // fails, that destination is where it stays.
    kept = moves.renames[0].second;
  }
  if (c.error.empty()) {
    ASSERT_TRUE(installed) << installed.error();
  } else {
    ASSERT_FALSE(installed);
    // The kept-bundle error ends with the path of the kept copy. For example, for KeptHome it is
    // kept_error followed by home/App (previous version).app.
    const auto expected = kept.empty() ? c.error : c.error + kept.string();
    EXPECT_EQ(installed.error(), expected);
  }
  // KeptNext, KeptHome and KeptInTemp share one check: the installed path is empty and the old
  // bundle is whole at the kept path.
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
    // Exactly one entry stays in temp: the folder holding the kept old bundle.
    EXPECT_EQ(updater_test::names_in(temp).size(), 1u);
  } else {
    EXPECT_TRUE(updater_test::names_in(temp).empty());
  }
}

// The test appends the path where the old bundle was left.
constexpr auto kept_error =
    "failed to install the update and to restore the previous app, which was left at ";
constexpr auto io = std::errc::io_error;

// Traces through the rename order "away, in, back, next to it, home". invalid_argument from the
// exchange makes the install fall back to renames. In MovingInAndBackFail, calls 1 and 2 fail, so
// the old bundle, already moved away, is moved next to the installed path by call 3.
// KeptNameAndHomeFail also fails calls 3 and 4, so the old bundle stays where call 0 put it.
// Permission errors in the exchange or the renames yield the message "Failed to move the new app
// into place" and leave the old bundle installed.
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

// Durability -----------------------------------------------------------------------

// Records the flushes and the exchange, in order, with what the flushed
// folder held at the time.
class RecordingMoves : public BundleMoves {
public:
  // Calls in the order they happened, so the test can assert that flushing comes before the
  // exchange.
  std::vector<std::string> events;
  // A snapshot of the flushed folder's tree, taken at the moment of the flush.
  std::map<std::string, std::string> flushed_tree;
  std::optional<std::errc> sync_error;

protected:
  std::error_code sync_volume_impl(const fs::path& path) override {
    // ".update-new" is 11 characters, so anything after that prefix in the working folder's name
    // is cut off and the event text stays fixed.
    events.push_back("sync volume of " + path.filename().string().substr(0, 11));
    // The snapshot is taken before the injected error is returned, so even a failing flush records
    // what it saw.
    flushed_tree = updater_test::tree_digest(path);
    if (sync_error) {
      return std::make_error_code(*sync_error);
    }
    return BundleMoves::sync_volume_impl(path);
  }
  std::error_code sync_directory_impl(const fs::path& directory) override {
    events.push_back("sync directory " + directory.filename().string());
    return BundleMoves::sync_directory_impl(directory);
  }
  std::error_code exchange_impl(const fs::path& first, const fs::path& second) override {
    events.push_back("exchange");
    return BundleMoves::exchange_impl(first, second);
  }
};

TEST_F(InstallTest, TheWholeNewBundleIsFlushedBeforeTheExchangeAndTheFolderAfter) {
  RecordingMoves moves;
  auto installed = install(updater_test::make_package(new_bundle_entries), &moves);
  ASSERT_TRUE(installed) << installed.error();
  // The whole new tree is flushed first, then the exchange runs, then the folder holding the
  // bundle is synced so that the swap itself reaches the disk.
  EXPECT_EQ(moves.events, (std::vector<std::string>{"sync volume of .update-new", "exchange",
                                                    "sync directory apps"}));
  // What was flushed is what ended up in place, every file of it.
  const auto in_place = updater_test::tree_digest(bundle);
  EXPECT_EQ(moves.flushed_tree.size(), in_place.size());
  for (const auto& [path, line] : in_place) {
    // The empty path is the bundle folder's own entry, which is left out of the comparison.
    if (path.empty()) {
      continue;
    }
    EXPECT_EQ(moves.flushed_tree[path], line) << path;
  }
}

TEST_F(InstallTest, AFailedFlushMovesNothing) {
  const auto before = updater_test::tree_digest(bundle);
  RecordingMoves moves;
  moves.sync_error = std::errc::io_error;
  auto installed = install(updater_test::make_package(new_bundle_entries), &moves);
  ASSERT_FALSE(installed);
  // The flush error text is prefixed with what failed. The events show that no exchange followed
  // the failed flush.
  EXPECT_EQ(installed.error(), "couldn't write the new bundle to the disk: Input/output error");
  EXPECT_EQ(moves.events, std::vector<std::string>{"sync volume of .update-new"});
  EXPECT_EQ(updater_test::tree_digest(bundle), before);
  EXPECT_TRUE(updater_test::names_in(temp).empty());
}

// Writes that fail ------------------------------------------------------------------

// A bundle of `count` files of a few KiB each, in three folders.
std::vector<Entry> many_files(std::size_t count, std::size_t size = 3000) {
  // File i goes into folder d(i % 3) and holds size copies of the letter 'a' + i % 26, followed by
  // i. For example, i = 28 gives top/Contents/d1/f28 with 3000 'c's and then "28".
  std::vector<Entry> entries{{Kind::Directory, "top/", "", 0755}};
  for (std::size_t i = 0; i < count; ++i) {
    std::string content(size, static_cast<char>('a' + i % 26));
    content += std::to_string(i);
    entries.push_back({Kind::File,
                       "top/Contents/d" + std::to_string(i % 3) + "/f" + std::to_string(i),
                       std::move(content), 0644});
  }
  return entries;
}

struct WriteFaultCase {
  friend void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  // The zero-based index of the file whose write is made to fail.
  std::size_t failing_file;
  std::errc error;
  // The system text expected after "Write failed: ".
  std::string text;
};

class WriteFaultTest : public InstallTest, public testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteFaultTest, LeavesTheOldBundleWholeAndNothingBehind) {
  const auto before = updater_test::tree_digest(bundle);
  const auto& c = GetParam();
  InstallContext context{nullptr, temp, home};
  std::size_t asked = 0;
  // Called with each file's index while unpacking. asked keeps the count of files seen, so the
  // test can check that unpacking stopped at the failing file.
  context.write_fault = [&](std::size_t file) -> std::error_code {
    asked = file + 1;
    return file == c.failing_file ? std::make_error_code(c.error) : std::error_code{};
  };
  auto installed =
      install_bundle(bundle, package_file(updater_test::make_package(many_files(12))), context);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Write failed: " + c.text);
  // No file after the failing one may even be asked about.
  EXPECT_EQ(asked, c.failing_file + 1);
  EXPECT_EQ(updater_test::tree_digest(bundle), before);
  EXPECT_TRUE(updater_test::names_in(temp).empty());
  EXPECT_EQ(updater_test::names_in(apps), std::vector<std::string>{"App.app"});
}

// many_files(12) writes files 0 to 11, so index 11 makes the very last write fail.
INSTANTIATE_TEST_SUITE_P(
    Table, WriteFaultTest,
    testing::Values(
        WriteFaultCase{"FirstFileNoSpace", 0, std::errc::no_space_on_device,
                       "No space left on device"},
        WriteFaultCase{"SecondFileIoError", 1, std::errc::io_error, "Input/output error"},
        WriteFaultCase{"SixthFileNoSpace", 5, std::errc::no_space_on_device,
                       "No space left on device"},
        WriteFaultCase{"LastFileIoError", 11, std::errc::io_error, "Input/output error"}),
    [](const auto& param_info) { return param_info.param.name; });

// A real full disk: the bundle on a small tmpfs, with the free-space bound off
// so that the writes themselves run out of room, and with it on.
struct FullDiskCase {
  friend void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  // Decides whether free space on the volume caps how far the package may unpack.
  FreeSpace free_space;
  std::string error; // the error's beginning
};

class FullDiskTest : public InstallTest, public testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDiskTest, LeavesTheOldBundleWhole) {
  // "2m" is the size of the volume, as the comment on FullDiskCase describes.
  updater_test::TmpfsMount volume("2m");
  if (!volume.mounted()) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  }
  const auto small_bundle = volume.path() / "App.app";
  make_old_bundle(small_bundle);
  const auto before = updater_test::tree_digest(small_bundle);
  // The working area is on the same small volume, so the unpacked tree competes for its 2 MiB.
  InstallContext context{nullptr, volume.path(), home};
  context.free_space = GetParam().free_space;
  // 4 MiB of files on a 2 MiB volume.
  auto installed = install_bundle(
      small_bundle, package_file(updater_test::make_package(many_files(64, 64 << 10))), context);
  ASSERT_FALSE(installed);
  // An empty prefix in WritesRunOutOfSpace accepts whatever error the full disk produces.
  EXPECT_TRUE(installed.error().starts_with(GetParam().error)) << installed.error();
  EXPECT_EQ(updater_test::tree_digest(small_bundle), before);
  // The volume must hold only App.app afterwards, with no partly unpacked tree left behind.
  EXPECT_EQ(updater_test::names_in(volume.path()), std::vector<std::string>{"App.app"});
}

INSTANTIATE_TEST_SUITE_P(Table, FullDiskTest,
                         testing::Values(FullDiskCase{"WritesRunOutOfSpace", FreeSpace::Ignored,
                                                      ""},
                                         FullDiskCase{"FreeSpaceBoundsTheSize", FreeSpace::Bounds,
                                                      "the package unpacks to more than "}),
                         [](const auto& param_info) { return param_info.param.name; });

// Packages that expand past the limit ------------------------------------------------

struct LimitCase {
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::function<std::vector<Entry>()> entries;
};

class SizeLimitTest : public InstallTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(SizeLimitTest, IsRefusedWhileUnpacking) {
  const auto before = updater_test::tree_digest(bundle);
  InstallContext context{nullptr, temp, home};
  // 1 << 20 bytes is 1 MiB, which the error reports as "1 MiB".
  context.size_limit = std::uint64_t{1} << 20;
  auto installed = install_bundle(
      bundle, package_file(updater_test::make_package(GetParam().entries())), context);
  ASSERT_FALSE(installed);
  // The same message applies whether the limit is reached through data or through the number of
  // entries.
  EXPECT_EQ(installed.error(),
            "the package unpacks to more than 1 MiB, more than the update may take on this disk");
  EXPECT_EQ(updater_test::tree_digest(bundle), before);
  EXPECT_TRUE(updater_test::names_in(temp).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SizeLimitTest,
    testing::Values(
        // A few KiB of gzip that inflate to 3 MiB of zeros.
        LimitCase{"OneBigFile",
                  [] {
                    // 3 << 20 bytes of zeros is 3 MiB, three times the limit, while the gzip
                    // holding it stays small.
                    return std::vector<Entry>{
                        {Kind::Directory, "top/", "", 0755},
                        {Kind::File, "top/zeros", std::string(std::size_t{3} << 20, '\0'), 0644}};
                  }},
        // Each entry takes room, data or not.
        LimitCase{"ManyEmptyFiles",
                  [] {
                    // These files carry no data, so the only thing that can reach the limit is
                    // each entry's cost.
                    std::vector<Entry> entries{{Kind::Directory, "top/", "", 0755}};
                    for (int i = 0; i < 300; ++i) {
                      entries.push_back({Kind::File, "top/e" + std::to_string(i), "", 0644});
                    }
                    return entries;
                  }},
        LimitCase{"ManySmallFilesPastTheEnd", [] { return many_files(400, 100); }}),
    [](const auto& param_info) { return param_info.param.name; });

// A process killed at any moment of an installation leaves the installed path
// with the whole old bundle or the whole new one.
TEST_F(InstallTest, KilledAtRandomMomentsLeavesAWholeBundle) {
  // If a 64 MiB tmpfs cannot be mounted, the test runs in a folder under root instead of skipping.
  updater_test::TmpfsMount volume("64m");
  const fs::path place = volume.mounted() ? volume.path() : root.path() / "killed";
  fs::create_directories(place);
  const auto killed_bundle = place / "App.app";
  const auto work = place / "work";
  fs::create_directories(work);
  // 300 files of about 8000 bytes each make one install last long enough for kills to land partway
  // through.
  const auto package = package_file(updater_test::make_package(many_files(300, 8000)));
  // Removes the bundle and everything left in the working area, then rebuilds the old bundle, so
  // every run starts from the same state.
  const auto reset = [&] {
    fs::remove_all(killed_bundle);
    for (const auto& name : updater_test::names_in(work)) {
      fs::remove_all(work / name);
    }
    make_old_bundle(killed_bundle);
  };
  // Runs one installation in a child; kills it after `delay` unless negative.
  const auto run_child = [&](std::chrono::microseconds delay) {
    // The install runs in a forked child so it can be killed. _exit ends the child without running
    // atexit handlers or flushing stdio buffers inherited from the test process.
    const pid_t child = ::fork();
    if (child == 0) {
      auto done = install_bundle(killed_bundle, package, InstallContext{nullptr, work, home});
      ::_exit(done ? 0 : 1);
    }
    // A negative delay lets the child finish, which is used to time one whole install.
    if (delay.count() >= 0) {
      std::this_thread::sleep_for(delay);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  };

  reset();
  const auto old_tree = updater_test::tree_digest(killed_bundle);
  const auto start = std::chrono::steady_clock::now();
  // The untimed run measures how long an install takes and produces the new tree that later runs
  // are compared against.
  const int whole = run_child(std::chrono::microseconds(-1));
  const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) == 0);
  auto new_tree = updater_test::tree_digest(killed_bundle);
  new_tree.erase(""); // the bundle folder's own line, whose time is fresh
  // Old and new must differ, or every run would count as old and the check would prove nothing.
  ASSERT_NE(new_tree, old_tree);

  // A fixed seed makes the kill moments the same on every run of the test.
  std::mt19937 random(20261216);
  // Moments range from 0 to 125% of the measured length, so some kills land after the install has
  // finished. For example, a length of 80000 µs gives moments of up to 100000 µs.
  std::uniform_int_distribution<long> moment(0, length.count() * 5 / 4);
  int old_seen = 0;
  int new_seen = 0;
  for (int run = 0; run < 60; ++run) {
    reset();
    (void)run_child(std::chrono::microseconds(moment(random)));
    auto tree = updater_test::tree_digest(killed_bundle);
    tree.erase("");
    // old_tree still has the bundle folder's own line, so it is dropped here to match tree.
    auto old_without_root = old_tree;
    old_without_root.erase("");
    if (tree == old_without_root) {
      ++old_seen;
    } else {
      // Any tree that is not the old one must equal the new one exactly. A mix of the two fails
      // the test.
      ASSERT_EQ(tree, new_tree) << "run " << run << " left a broken bundle";
      ++new_seen;
    }
  }
  EXPECT_EQ(old_seen + new_seen, 60);
  // The counts are recorded as test properties, so the split between old and new outcomes shows in
  // the test output.
  RecordProperty("old", old_seen);
  RecordProperty("new", new_seen);
}

} // namespace
