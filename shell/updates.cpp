#include "shell/updates.h"

#include "shell/text.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace vantorine::shell {
namespace {

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> read_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !is_utf8(value)) {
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

} // namespace

std::string channel() {
  const auto value = read_variable(channel_variable);
  if (!value) {
    return std::string(default_channel);
  }
  const auto lowered = lower_case_alphanumeric(trim_white_space(*value));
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
  std::string_view base = trim_white_space(*value);
  while (base.ends_with('/')) {
    base.remove_suffix(1);
  }
  if (base.empty()) {
    return std::nullopt;
  }
  return std::string(base);
}

std::vector<std::string> configured_endpoints(const nlohmann::json& services) {
  std::vector<std::string> found;
  if (!services.is_object()) {
    return found;
  }
  const auto updater = services.find("updater");
  if (updater == services.end() || !updater->is_object()) {
    return found;
  }
  const auto list = updater->find("endpoints");
  if (list == updater->end() || !list->is_array()) {
    return found;
  }
  for (const auto& element : *list) {
    if (element.is_string()) {
      found.push_back(element.get<std::string>());
    }
  }
  return found;
}

std::expected<std::vector<platform::url::Url>, std::string>
endpoints(const nlohmann::json& services, std::string_view variable) {
  const std::string current_channel = channel();
  std::vector<std::string> texts;
  if (const auto base = override_url(variable)) {
    texts.push_back(*base + "/latest.json");
  } else {
    for (const auto& address : configured_endpoints(services)) {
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
