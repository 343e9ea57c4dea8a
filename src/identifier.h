// The application's identifier, which the launcher needs without the rest of
// the configuration.
#pragma once

#include <string_view>

namespace vantorine {

inline constexpr std::string_view app_identifier = "app.vantorine.desktop";

} // namespace vantorine
