// The waiting update and the background cycle that finds it, with the feed
// check and the download replaced where a test needs a release, and the wait
// between passes replaced by one that records its length.
#include "shell/updates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace vantorine::shell {
namespace {

namespace updater = platform::updater;
using namespace std::chrono_literals;

constexpr const char* override_variable = "VANTORINE_APP_UPDATE_URL";

std::vector<std::byte> bytes(std::string_view text) {
  std::vector<std::byte> out;
  for (const char c : text) {
    out.push_back(static_cast<std::byte>(c));
  }
  return out;
}

std::vector<std::byte> bytes_of(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  return bytes(text);
}

// A package file holding `text`, as a download leaves it.
updater::PackageFile package_file(std::string_view text) {
  std::string pattern = (std::filesystem::temp_directory_path() / "cycle-package-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return updater::PackageFile(pattern);
}

updater::Update release(std::string version) {
  return updater::Update{
      .version = std::move(version),
      .current_version = "0.1.0",
      .target = "linux",
      .notes = std::nullopt,
      .pub_date = std::nullopt,
      .download_url = platform::url::parse("https://feed.test/app.tar.gz").value(),
      .signature = "c2lnbmF0dXJl",
      .raw_json = "{}",
      .bundle_path = "/opt/app",
      .request = {},
      .pubkey = "a2V5",
      .require_signed_version = true,
      .temp_directory = {},
  };
}

// Updates.

struct Installs {
  std::vector<std::string> versions;
  std::vector<std::vector<std::byte>> packages;
  std::vector<std::optional<std::string>> seen_while_installing;
};

TEST(Updates, NothingWaitingReadsEmptyAndInstallsNothing) {
  int calls = 0;
  Updates updates([&calls](const updater::Update&, const std::filesystem::path&) {
    ++calls;
    return std::expected<void, std::string>{};
  });
  EXPECT_EQ(updates.version(), std::nullopt);
  EXPECT_TRUE(updates.install().has_value());
  EXPECT_EQ(calls, 0);
}

TEST(Updates, SetReplacesTheWaitingUpdate) {
  Installs installs;
  Updates updates([&installs](const updater::Update& update, const std::filesystem::path& package) {
    installs.versions.push_back(update.version);
    installs.packages.push_back(bytes_of(package));
    return std::expected<void, std::string>{};
  });
  updates.set(release("0.2.0"), package_file("old"));
  updates.set(release("0.3.0-beta.1"), package_file("new"));
  EXPECT_EQ(updates.version(), "0.3.0-beta.1");
  ASSERT_TRUE(updates.install().has_value());
  EXPECT_EQ(installs.versions, std::vector<std::string>{"0.3.0-beta.1"});
  EXPECT_EQ(installs.packages, std::vector<std::vector<std::byte>>{bytes("new")});
}

// The record reads as empty while the update is out for installation: the
// installer runs without the lock (asking under a held lock would hang).
TEST(Updates, ASuccessfulInstallLeavesNothingWaiting) {
  Installs installs;
  Updates* record = nullptr;
  Updates updates([&](const updater::Update& update, const std::filesystem::path&) {
    installs.versions.push_back(update.version);
    installs.seen_while_installing.push_back(record->version());
    return std::expected<void, std::string>{};
  });
  record = &updates;
  updates.set(release("0.2.0"), package_file("package"));
  ASSERT_TRUE(updates.install().has_value());
  EXPECT_EQ(installs.seen_while_installing, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(updates.version(), std::nullopt);
  ASSERT_TRUE(updates.install().has_value());
  EXPECT_EQ(installs.versions.size(), 1U);
}

TEST(Updates, AFailedInstallKeepsTheUpdateForTheNextTry) {
  Installs installs;
  Updates updates([&installs](const updater::Update& update, const std::filesystem::path& package) {
    installs.versions.push_back(update.version);
    installs.packages.push_back(bytes_of(package));
    return std::expected<void, std::string>(
        std::unexpected("temp directory is not on the same mount point as the app"));
  });
  updates.set(release("0.2.0"), package_file("package"));
  const auto first = updates.install();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "temp directory is not on the same mount point as the app");
  EXPECT_EQ(updates.version(), "0.2.0");
  EXPECT_FALSE(updates.install().has_value());
  EXPECT_EQ(installs.packages,
            (std::vector<std::vector<std::byte>>{bytes("package"), bytes("package")}));
}

TEST(Updates, AReplacedOrInstalledPackageFileIsRemoved) {
  Updates updates([](const updater::Update&, const std::filesystem::path&) {
    return std::expected<void, std::string>{};
  });
  auto first = package_file("old");
  const auto first_path = first.path();
  auto second = package_file("new");
  const auto second_path = second.path();
  updates.set(release("0.2.0"), std::move(first));
  updates.set(release("0.3.0"), std::move(second));
  EXPECT_FALSE(std::filesystem::exists(first_path));
  EXPECT_TRUE(std::filesystem::exists(second_path));
  ASSERT_TRUE(updates.install().has_value());
  EXPECT_FALSE(std::filesystem::exists(second_path));
}

// The cycle.

// Each test starts from an environment without the override variable.
class CleanOverride {
public:
  explicit CleanOverride(const std::optional<std::string>& value = std::nullopt) {
    if (value) {
      ::setenv(override_variable, value->c_str(), 1);
    } else {
      ::unsetenv(override_variable);
    }
  }
  ~CleanOverride() { ::unsetenv(override_variable); }
  CleanOverride(const CleanOverride&) = delete;
  CleanOverride& operator=(const CleanOverride&) = delete;
};

enum class Feed { Real, Announces, Nothing, Fails };
enum class Package { Downloads, BadSignature };

// What the cycle did, seen from the hooks and the replaced operations, which
// run on other threads than the test's.
class Observed {
public:
  explicit Observed(std::size_t passes) : passes_(passes) {}

  void line(std::string_view text) {
    const std::scoped_lock lock(mutex_);
    lines_.emplace_back(text);
  }
  void notice() {
    const std::scoped_lock lock(mutex_);
    ++notices_;
  }
  void checked() {
    const std::scoped_lock lock(mutex_);
    ++checks_;
  }
  // True while the test wants another pass straight away.
  bool slept(std::chrono::steady_clock::duration length) {
    const std::scoped_lock lock(mutex_);
    sleeps_.push_back(length);
    changed_.notify_all();
    return sleeps_.size() < passes_;
  }

  // Waits until the cycle has finished its passes; a safety limit only.
  void wait_for_passes() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, 30s, [this] { return sleeps_.size() >= passes_; }))
        << "the cycle did not finish " << passes_ << " pass(es)";
  }

  std::vector<std::string> lines() const {
    const std::scoped_lock lock(mutex_);
    return lines_;
  }
  int notices() const {
    const std::scoped_lock lock(mutex_);
    return notices_;
  }
  int checks() const {
    const std::scoped_lock lock(mutex_);
    return checks_;
  }
  std::vector<std::chrono::steady_clock::duration> sleeps() const {
    const std::scoped_lock lock(mutex_);
    return sleeps_;
  }

private:
  std::size_t passes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::duration> sleeps_;
  int notices_ = 0;
  int checks_ = 0;
};

updater::Settings feed_settings(std::vector<std::string> endpoints, bool insecure = false) {
  return updater::Settings{.endpoints = std::move(endpoints),
                           .pubkey = "a2V5",
                           .dangerous_insecure_transport_protocol = insecure};
}

updater::Environment environment() {
  return updater::Environment{
      .current_version = platform::semver::Version::parse("0.1.0").value(),
      .user_agent_name = "Vantorine",
      .user_agent_version = "0.1.0",
      .executable = std::nullopt,
      .limits = {},
      .temp_directory = {},
  };
}

PassOperations operations(Observed& observed, Feed feed, Package package) {
  PassOperations replaced;
  if (feed != Feed::Real) {
    replaced.check = [&observed, feed](const updater::Updater&, std::stop_token)
        -> std::expected<std::optional<updater::Update>, std::string> {
      observed.checked();
      switch (feed) {
      case Feed::Announces:
        return release("0.2.0");
      case Feed::Fails:
        return std::unexpected("Could not fetch a valid release JSON from the remote");
      case Feed::Nothing:
      case Feed::Real:
        break;
      }
      return std::nullopt;
    };
  }
  replaced.download =
      [package](const updater::Update&,
                std::stop_token) -> std::expected<updater::PackageFile, std::string> {
    if (package == Package::BadSignature) {
      return std::unexpected("The signature verification failed: the signature does not match "
                             "the data");
    }
    return package_file("package");
  };
  replaced.sleep =
      [&observed](std::chrono::steady_clock::duration length) -> asio::awaitable<void> {
    if (!observed.slept(length)) {
      // The passes the test wanted are done: stay asleep until the runtime stops.
      co_await platform::runtime::sleep_for(24h);
    }
  };
  return replaced;
}

std::unique_ptr<platform::runtime::Runtime> runtime() {
  return platform::runtime::Runtime::create([](std::function<void()> work) { work(); }).value();
}

// Runs the cycle for `passes` passes and hands back what it did.
struct Cycled {
  std::vector<std::string> lines;
  int notices;
  int checks;
  std::vector<std::chrono::steady_clock::duration> sleeps;
  std::optional<std::string> waiting;
};

Cycled cycle(const updater::Settings& settings, Feed feed, Package package, std::size_t passes) {
  Observed observed(passes);
  Updates updates;
  auto tasks = runtime();
  const Cycle started =
      start(*tasks, settings, environment(), override_variable,
            UpdateHooks{
                .store = [&updates]() -> Updates& { return updates; },
                .log = [&observed](std::string_view line) { observed.line(line); },
                .notice = [&observed] { observed.notice(); },
            },
            operations(observed, feed, package));
  EXPECT_EQ(started, Cycle::Started);
  observed.wait_for_passes();
  tasks->stop();
  return Cycled{.lines = observed.lines(),
                .notices = observed.notices(),
                .checks = observed.checks(),
                .sleeps = observed.sleeps(),
                .waiting = updates.version()};
}

const updater::Settings configured_feed =
    feed_settings({"https://feed.test/desktop/stable/latest.json"});

TEST(UpdateCycle, ADownloadedUpdateIsKeptLoggedAndToldAndStopsFurtherChecks) {
  const CleanOverride clean;
  const auto cycled = cycle(configured_feed, Feed::Announces, Package::Downloads, 3);
  EXPECT_EQ(cycled.lines,
            std::vector<std::string>{"app updates: 0.2.0 downloaded, installs on restart"});
  EXPECT_EQ(cycled.notices, 1);
  EXPECT_EQ(cycled.waiting, "0.2.0");
  EXPECT_EQ(cycled.checks, 1); // the two passes after it asked nothing
  EXPECT_EQ(cycled.sleeps,
            std::vector<std::chrono::steady_clock::duration>(3, std::chrono::seconds(21600)));
}

TEST(UpdateCycle, NoUpdateIsQuietAndEveryPassAsksAgain) {
  const CleanOverride clean;
  const auto cycled = cycle(configured_feed, Feed::Nothing, Package::Downloads, 2);
  EXPECT_EQ(cycled.lines, std::vector<std::string>{});
  EXPECT_EQ(cycled.notices, 0);
  EXPECT_EQ(cycled.waiting, std::nullopt);
  EXPECT_EQ(cycled.checks, 2);
}

// The HTTP client's own messages hold timings: those are matched by their start.
enum class Match { Whole, Start };

struct FailureCase {
  const char* name;
  updater::Settings settings;
  std::optional<std::string> override_base;
  Feed feed;
  Package package;
  std::string line;
  Match match = Match::Whole;
};

class UpdateCycleFailure : public testing::TestWithParam<FailureCase> {};

// A failed pass logs its error once, keeps nothing, tells no page, and the
// next pass tries again six hours later.
TEST_P(UpdateCycleFailure, IsLoggedAndTriedAgainAtTheNextPass) {
  const CleanOverride clean(GetParam().override_base);
  const auto cycled = cycle(GetParam().settings, GetParam().feed, GetParam().package, 2);
  ASSERT_EQ(cycled.lines.size(), 2U);
  for (const auto& line : cycled.lines) {
    if (GetParam().match == Match::Start) {
      EXPECT_TRUE(line.starts_with(GetParam().line)) << line;
    } else {
      EXPECT_EQ(line, GetParam().line);
    }
  }
  EXPECT_EQ(cycled.notices, 0);
  EXPECT_EQ(cycled.waiting, std::nullopt);
  EXPECT_EQ(cycled.sleeps,
            std::vector<std::chrono::steady_clock::duration>(2, std::chrono::seconds(21600)));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UpdateCycleFailure,
    testing::Values(
        FailureCase{"OverrideWithoutScheme", configured_feed, "feed.test/desktop", Feed::Announces,
                    Package::Downloads,
                    "app updates: feed.test/desktop/latest.json: relative URL without a base"},
        FailureCase{"OverrideNotHttps", configured_feed, "http://127.0.0.1:1", Feed::Announces,
                    Package::Downloads,
                    "app updates: The configured updater endpoint must use a secure protocol "
                    "like `https`."},
        FailureCase{"FeedUnreachable", feed_settings({"http://127.0.0.1:1/latest.json"}, true),
                    std::nullopt, Feed::Real, Package::Downloads,
                    "app updates: error sending request for url (http://127.0.0.1:1/latest.json): ",
                    Match::Start},
        FailureCase{"CheckFails", configured_feed, std::nullopt, Feed::Fails, Package::Downloads,
                    "app updates: Could not fetch a valid release JSON from the remote"},
        FailureCase{"BadSignature", configured_feed, std::nullopt, Feed::Announces,
                    Package::BadSignature,
                    "app updates: The signature verification failed: the signature does not "
                    "match the data"}),
    [](const testing::TestParamInfo<FailureCase>& test) { return test.param.name; });

// A transfer that never ends on its own (a feed that stalls) holds no thread
// past the runtime: stopping asks it to stop and waits for it.
TEST(UpdateCycle, StoppingTheRuntimeEndsATransferInProgress) {
  const CleanOverride clean;
  Updates updates;
  std::promise<void> started;
  std::atomic<bool> stopped_by_request = false;
  PassOperations stalled;
  stalled.check =
      [&](const updater::Updater&,
          std::stop_token stop) -> std::expected<std::optional<updater::Update>, std::string> {
    started.set_value();
    while (!stop.stop_requested()) {
      std::this_thread::yield();
    }
    stopped_by_request = true;
    return std::unexpected("error sending request for url (https://feed.test/): the transfer "
                           "was stopped");
  };
  auto tasks = runtime();
  ASSERT_EQ(start(*tasks, configured_feed, environment(), override_variable,
                  UpdateHooks{
                      .store = [&updates]() -> Updates& { return updates; },
                      .log = [](std::string_view) {},
                      .notice = [] {},
                  },
                  stalled),
            Cycle::Started);
  started.get_future().wait();
  tasks->stop();
  EXPECT_TRUE(stopped_by_request);
}

struct StartCase {
  const char* name;
  updater::Settings settings;
  std::optional<std::string> override_base;
  Cycle expected;
};

class UpdateCycleStart : public testing::TestWithParam<StartCase> {};

TEST_P(UpdateCycleStart, RunsWhenThereIsAFeedToAsk) {
  const CleanOverride clean(GetParam().override_base);
  Observed observed(1);
  Updates updates;
  auto tasks = runtime();
  const Cycle started =
      start(*tasks, GetParam().settings, environment(), override_variable,
            UpdateHooks{
                .store = [&updates]() -> Updates& { return updates; },
                .log = [&observed](std::string_view line) { observed.line(line); },
                .notice = [&observed] { observed.notice(); },
            },
            operations(observed, Feed::Nothing, Package::Downloads));
  EXPECT_EQ(started, GetParam().expected);
  if (started == Cycle::Started) {
    observed.wait_for_passes();
  }
  tasks->stop();
  EXPECT_EQ(observed.sleeps().size(), started == Cycle::Started ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCycleStart,
    testing::Values(StartCase{"ConfiguredFeed", configured_feed, std::nullopt, Cycle::Started},
                    StartCase{"NoEndpointsNoOverride", feed_settings({}),
                              std::nullopt, Cycle::Off},
                    StartCase{"OverrideOnly", feed_settings({}),
                              "https://feed.test/desktop", Cycle::Started},
                    StartCase{"OverrideOfSlashesOnly", feed_settings({}),
                              " /// ", Cycle::Off}),
    [](const testing::TestParamInfo<StartCase>& test) { return test.param.name; });

} // namespace
} // namespace vantorine::shell
