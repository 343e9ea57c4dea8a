// Which release feeds an update check asks, in which order (worked out again
// from the environment and the configuration at every call); the downloaded
// update that waits to be installed; and the background cycle that finds it.
#pragma once

#include "platform/runtime/runtime.h"
#include "platform/updater/updater.h"
#include "platform/url/url.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorine::shell {

inline constexpr std::string_view default_channel = "stable";
inline constexpr std::string_view channel_variable = "VANTORINE_UPDATE_CHANNEL";

// The update channel from VANTORINE_UPDATE_CHANNEL: trimmed and lower-cased,
// and only ASCII letters and digits; "stable" when unset, empty or anything
// else.
[[nodiscard]] std::string channel();

// `address` moved to `channel`: a final "/stable/latest.json" becomes
// "/{channel}/latest.json". Any other address is returned unchanged.
[[nodiscard]] std::string on_channel(std::string_view address, std::string_view channel);

// The feed base named by the environment variable `variable`, trimmed and
// without trailing slashes; nothing when unset, not UTF-8 or left empty.
[[nodiscard]] std::optional<std::string> override_url(std::string_view variable);

// The feed addresses to ask, in order: "{override}/latest.json" when the
// variable `variable` names an override, else the `configured` endpoints on
// the current channel. Fails with "{url}: {reason}" at the first text that is
// not an absolute URL.
[[nodiscard]] std::expected<std::vector<platform::url::Url>, std::string>
endpoints(const std::vector<std::string>& configured, std::string_view variable);

// Puts a checked package file in place of the installed bundle.
using Installer = std::function<std::expected<void, std::string>(const platform::updater::Update&,
                                                                 const std::filesystem::path&)>;

// The downloaded, signature-checked update that waits to be installed, with
// its package file (on the bundle's volume, never in memory). Shared by the
// cycle, the page commands and the quit handler; the lock is held only to
// read, replace or take the pair.
class Updates {
public:
  Updates();
  explicit Updates(Installer installer);

  // Replaces whatever waited.
  void set(platform::updater::Update update, platform::updater::PackageFile package);
  // The waiting update's version, or nothing.
  [[nodiscard]] std::optional<std::string> version() const;
  // Takes the update out and installs it without holding the lock. Nothing
  // waiting is a success; a failed installation puts the update back.
  [[nodiscard]] std::expected<void, std::string> install();

private:
  struct Waiting {
    platform::updater::Update update;
    platform::updater::PackageFile package;
  };

  Installer installer_;
  mutable std::mutex mutex_;
  std::optional<Waiting> waiting_;
};

// How the cycle reaches the application. Each is called from the runtime's
// worker thread.
struct UpdateHooks {
  std::function<Updates&()> store;           // the application's Updates record
  std::function<void(std::string_view)> log; // a finished line for the run-time log
  std::function<void()> notice;              // tells the site's pages of a new update
};

// The time between the end of one pass and the start of the next.
inline constexpr std::chrono::seconds update_interval{21600};

// What a pass does besides working out its addresses and building the
// updater: the feed check, the download and the wait between passes. The
// defaults are the real ones; tests hand in their own. Check and download
// block, so they run on the runtime's pool; a stop request (the runtime
// stopping) ends a transfer in progress.
struct PassOperations {
  std::function<std::expected<std::optional<platform::updater::Update>, std::string>(
      const platform::updater::Updater&, std::stop_token)>
      check = [](const platform::updater::Updater& updater, std::stop_token stop) {
        return updater.check(std::move(stop));
      };
  std::function<std::expected<platform::updater::PackageFile, std::string>(
      const platform::updater::Update&, std::stop_token)>
      download = [](const platform::updater::Update& update, std::stop_token stop) {
        return platform::updater::download(update, std::move(stop));
      };
  std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep =
      platform::runtime::sleep_for;
  std::chrono::steady_clock::duration interval = update_interval;
};

enum class Cycle { Started, Off };

// Starts the background update cycle on `runtime`, unless the updater's
// `settings` name no endpoints and the environment variable
// `variable` names no feed either. The first pass begins at once; each pass
// works out its addresses again, skips the network while an update waits,
// and stores, logs and announces a downloaded update or logs the failure.
Cycle start(platform::runtime::Runtime& runtime, const platform::updater::Settings& settings,
            platform::updater::Environment environment, std::string variable, UpdateHooks hooks,
            PassOperations operations = {});

} // namespace vantorine::shell
