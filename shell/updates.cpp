#include "shell/updates.h"

#include "platform/text/utf8.h"
#include "shell/log_text.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <exception>
#include <memory>

namespace vantorine::shell {
namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> read_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !platform::text::is_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

// The value lower-cased, or nothing when any character of it is not an ASCII
// letter or digit once lower-cased. Full Unicode lower-casing turns exactly one
// character outside ASCII into an ASCII letter or digit: the Kelvin sign
// (U+212A) becomes "k". Every other character outside ASCII stays outside it.
std::optional<std::string> lower_case_alphanumeric(std::string_view text) {
  constexpr std::string_view kelvin_sign = "\xE2\x84\xAA";
  std::string lowered;
  while (!text.empty()) {
    const char c = text.front();
    if (c >= 'A' && c <= 'Z') {
      lowered += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      lowered += c;
    } else if (text.starts_with(kelvin_sign)) {
      lowered += 'k';
      text.remove_prefix(kelvin_sign.size() - 1);
    } else {
      return std::nullopt;
    }
    text.remove_prefix(1);
  }
  return lowered;
}

namespace updater = platform::updater;

// A release found by a pass, checked and downloaded.
struct Found {
  updater::Update update;
  updater::PackageFile package;
};
using Finding = std::expected<std::optional<Found>, std::string>;

// The blocking part of a pass: addresses, updater, check and download.
Finding find_update(const updater::Settings& settings, const updater::Environment& environment,
                    std::string_view variable, const PassOperations& operations,
                    const std::stop_token& stop) {
  auto addresses = endpoints(settings.endpoints, variable);
  if (!addresses) {
    return std::unexpected(addresses.error());
  }
  auto built = updater::Updater::build(settings, std::move(*addresses), environment);
  if (!built) {
    return std::unexpected(built.error());
  }
  auto announced = operations.check(*built, stop);
  if (!announced) {
    return std::unexpected(announced.error());
  }
  if (!*announced) {
    return std::nullopt;
  }
  auto package = operations.download(**announced, stop);
  if (!package) {
    return std::unexpected(package.error());
  }
  return Found{.update = std::move(**announced), .package = std::move(*package)};
}

// The end of a pass that looked for an update: keep, log and announce what
// it found, or log why it found nothing usable.
void settle(const UpdateHooks& hooks, Finding found) {
  if (!found) {
    hooks.log("app updates: " + log_value(found.error()));
    return;
  }
  if (!*found) {
    return;
  }
  const std::string version = (*found)->update.version;
  hooks.store().set(std::move((*found)->update), std::move((*found)->package));
  hooks.log("app updates: " + log_value(version) + " downloaded, installs on restart");
  hooks.notice();
}

// Each pass asks nothing while an update waits; otherwise it looks for one.
// The blocking part runs on the runtime's pool; the runtime waits for it when
// it stops (after asking it to stop), so it may use this frame's state.
asio::awaitable<void> cycle(platform::runtime::Runtime& runtime, updater::Settings settings,
                            updater::Environment environment, std::string variable,
                            UpdateHooks hooks, PassOperations operations) {
  for (;;) {
    try {
      if (!hooks.store().version()) {
        auto work = [&](std::stop_token stop) {
          return find_update(settings, environment, variable, operations, stop);
        };
        auto found = co_await runtime.blocking(std::move(work));
        settle(hooks, std::move(found));
      }
    } catch (const std::exception& error) {
      // A pass that breaks is a failed pass; the cycle goes on.
      hooks.log("app updates: " + log_value(error.what()));
    }
    co_await operations.sleep(operations.interval);
  }
}

} // namespace

Updates::Updates() : installer_(updater::install) {}

Updates::Updates(Installer installer) : installer_(std::move(installer)) {}

void Updates::set(updater::Update update, updater::PackageFile package) {
  Waiting replacement{.update = std::move(update), .package = std::move(package)};
  const std::scoped_lock lock(mutex_);
  waiting_ = std::move(replacement);
}

std::optional<std::string> Updates::version() const {
  const std::scoped_lock lock(mutex_);
  if (!waiting_) {
    return std::nullopt;
  }
  return waiting_->update.version;
}

std::expected<void, std::string> Updates::install() {
  std::optional<Waiting> taken;
  {
    const std::scoped_lock lock(mutex_);
    taken.swap(waiting_);
  }
  if (!taken) {
    return {};
  }
  auto installed = installer_(taken->update, taken->package.path());
  if (!installed) {
    set(std::move(taken->update), std::move(taken->package));
  }
  return installed;
}

Cycle start(platform::runtime::Runtime& runtime, const updater::Settings& settings,
            updater::Environment environment, std::string variable, UpdateHooks hooks,
            PassOperations operations) {
  if (settings.endpoints.empty() && !override_url(variable)) {
    return Cycle::Off;
  }
  runtime.spawn("update cycle",
                cycle(runtime, settings, std::move(environment), std::move(variable),
                      std::move(hooks), std::move(operations)));
  return Cycle::Started;
}

std::string channel() {
  const auto value = read_variable(channel_variable);
  if (!value) {
    return std::string(default_channel);
  }
  const auto lowered = lower_case_alphanumeric(platform::text::trim_white_space(*value));
  if (!lowered || lowered->empty()) {
    return std::string(default_channel);
  }
  return *lowered;
}

std::string on_channel(std::string_view address, std::string_view channel) {
  constexpr std::string_view stable_feed = "/stable/latest.json";
  if (!address.ends_with(stable_feed) || channel == default_channel) {
    return std::string(address);
  }
  std::string moved(address.substr(0, address.size() - stable_feed.size()));
  moved += '/';
  moved += channel;
  moved += "/latest.json";
  return moved;
}

std::optional<std::string> override_url(std::string_view variable) {
  const auto value = read_variable(variable);
  if (!value) {
    return std::nullopt;
  }
  std::string_view base = platform::text::trim_white_space(*value);
  while (base.ends_with('/')) {
    base.remove_suffix(1);
  }
  if (base.empty()) {
    return std::nullopt;
  }
  return std::string(base);
}

std::expected<std::vector<platform::url::Url>, std::string>
endpoints(const std::vector<std::string>& configured, std::string_view variable) {
  const std::string current_channel = channel();
  std::vector<std::string> texts;
  if (const auto base = override_url(variable)) {
    texts.push_back(*base + "/latest.json");
  } else {
    for (const auto& address : configured) {
      texts.push_back(on_channel(address, current_channel));
    }
  }

  std::vector<platform::url::Url> urls;
  urls.reserve(texts.size());
  for (const auto& text : texts) {
    auto url = platform::url::parse(text);
    if (!url) {
      return std::unexpected(text + ": " + url.error());
    }
    urls.push_back(std::move(*url));
  }
  return urls;
}

} // namespace vantorine::shell
