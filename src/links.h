// The application's own links ("vantorine://open?path=…",
// "vantorine://auth?code=…&state=…") and the sign-in address they answer.
#pragma once

#include "platform/url/url.h"
#include "src/site.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vantorine {

// What one application link asks for.
struct DeepLink {
  // Show the site page at `path`.
  struct Open {
    std::string path;
    friend bool operator==(const Open&, const Open&) = default;
  };
  // A browser sign-in produced `code` for the sign-in that sent `state`.
  struct Auth {
    std::string code;
    std::string state;
    friend bool operator==(const Auth&, const Auth&) = default;
  };

  std::variant<Open, Auth> value;
  friend bool operator==(const DeepLink&, const DeepLink&) = default;
};

// Limits on the values of a sign-in link, measured after decoding.
inline constexpr std::size_t max_code_bytes = 32;
inline constexpr std::size_t min_state_length = 32;
inline constexpr std::size_t max_state_length = 128;

// True when the first segment of `path` ("/{segment}/…", "?…" or "#…") is one
// of the site's application pages, compared exactly as written.
[[nodiscard]] bool is_app_path(std::string_view path);

// True when `path` is a path of one of the site's application pages once
// resolved against the site ("/p/../settings" is "/settings", and is not):
// it begins with one "/" and its resolved path passes is_app_path.
[[nodiscard]] bool is_app_page(std::string_view path);

// The link of a launch's command line (the program's path first): the one
// argument after the program's path, when it is an absolute URL in `scheme`.
[[nodiscard]] std::optional<platform::url::Url> link_in_args(std::span<const std::string> args,
                                                             std::string_view scheme);

// The meaning of `link`, or nothing when it is not an application link of a
// known form.
[[nodiscard]] std::optional<DeepLink> deep_link(const platform::url::Url& link,
                                                std::string_view scheme);

// A fresh sign-in state: 32 random bytes from the system as 64 lower-case hex
// digits. A failing random source is fatal.
[[nodiscard]] std::string new_state();

// The site's sign-in page "/desktop/sign-in?state={state}&scheme={scheme}".
[[nodiscard]] platform::url::Url sign_in_url(const Site& site, std::string_view state,
                                             std::string_view scheme);

} // namespace vantorine
