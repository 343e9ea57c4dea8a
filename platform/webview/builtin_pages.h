// Built-in pages: files served to web views from memory under the shell's
// own scheme, at "app://localhost/{path}".
#pragma once

#include <string>
#include <string_view>

namespace platform::webview {

inline constexpr std::string_view builtin_scheme = "app";
inline constexpr std::string_view builtin_host = "localhost";

struct BuiltinPage {
  std::string path;      // "/index.html"; a missing leading "/" is added
  std::string content;   // the bytes served
  std::string mime_type; // guessed from the path's extension when empty
};

// The address of the built-in page at `path`.
[[nodiscard]] std::string builtin_page_url(std::string_view path);

// True for addresses of the shell's built-in pages.
[[nodiscard]] bool is_builtin_page_url(std::string_view url);

} // namespace platform::webview
