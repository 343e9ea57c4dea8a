// Which release feeds an update check asks, in which order. Everything is
// worked out again from the environment and the configuration at every call.
#pragma once

#include "platform/url/url.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// The string elements of "endpoints" in the "updater" entry of the services'
// settings, in order; other elements are skipped.
[[nodiscard]] std::vector<std::string> configured_endpoints(const nlohmann::json& services);

// The feed addresses to ask, in order: "{override}/latest.json" when the
// variable `variable` names an override, else the configured endpoints on the
// current channel. Fails with "{url}: {reason}" at the first text that is not
// an absolute URL.
[[nodiscard]] std::expected<std::vector<platform::url::Url>, std::string>
endpoints(const nlohmann::json& services, std::string_view variable);

} // namespace vantorine::shell
