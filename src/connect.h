// The companion app, "Vantorine Connect": a separate local program whose
// daemon serves on the loopback interface. The site's pages ask whether it is
// here and ask for it to be started; nothing more passes between the two.
#pragma once

#include "platform/url/url.h"
#include "shell/log.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantorine::connect {

enum class ConnectStatus { Running, Installed, Missing, Unsupported };

// "running", "installed", "missing" or "unsupported": the status as pages get it.
[[nodiscard]] std::string_view status_text(ConnectStatus status);

// Whether the status lookups run on `system`. This is the one switch: off on
// macOS, where the status is "unsupported"; on for Linux.
[[nodiscard]] constexpr bool companion_support(shell::System system) {
  return system == shell::System::Linux;
}

// What the lookups take from the environment. Empty values count as unset.
struct Environment {
  std::optional<std::string> connect_home;   // VANTORINE_CONNECT_HOME
  std::optional<std::string> local_app_data; // LOCALAPPDATA
  shell::UserDirectories user;               // for the per-user data folder
};

// Reads it now.
[[nodiscard]] Environment environment();

// The folder under which the companion installs itself: LOCALAPPDATA when it
// names an absolute path, else the user's data folder ($XDG_DATA_HOME or
// ~/.local/share on Linux, ~/Library/Application Support on macOS). Never the
// working directory: a program found relative to wherever the app was started
// from is nothing a page should be able to start. Nothing when no folder is
// known.
[[nodiscard]] std::optional<std::filesystem::path>
product_folder(const Environment& environment, shell::System system = shell::this_system);

// The folder that holds the daemon file: VANTORINE_CONNECT_HOME as given, else
// "Vantorine/Launcher" in the product folder.
[[nodiscard]] std::optional<std::filesystem::path> home(const Environment& environment,
                                                        shell::System system = shell::this_system);

// The companion's program file: "Vantorine Connect.exe", else
// "vantorine-connect.exe", in "Vantorine Connect" under the product folder;
// the first that is a regular file (or a link to one).
[[nodiscard]] std::optional<std::filesystem::path>
installed_app(const Environment& environment, shell::System system = shell::this_system);

// The daemon's discovery file, "daemon.json".
struct DaemonFile {
  std::uint32_t pid = 0;
  std::string url;
};

// Reads a daemon file's text: one JSON object with the integer "pid" and the
// text "url" (other keys ignored), or the array [pid, url]. A key given twice
// anywhere, or anything but white space after the value, makes it invalid.
[[nodiscard]] std::expected<DaemonFile, std::string> read_daemon_file(std::string_view text);

// Reads the body of the daemon's health answer: a JSON object whose integer
// "pid" names the process that answers.
[[nodiscard]] std::expected<std::uint32_t, std::string> read_health(std::string_view body);

// `text` as a URL that the daemon may have: http, on exactly the host
// 127.0.0.1, any port and path.
[[nodiscard]] std::expected<platform::url::Url, std::string> daemon_url(std::string_view text);

// The daemon's address when a daemon really runs for the companion home
// `home`: its file names a loopback address, and the health endpoint there
// answers within a second with the file's process identifier. Awaits the
// answer without holding the thread.
[[nodiscard]] asio::awaitable<std::optional<platform::url::Url>>
running(std::filesystem::path home);

// The status decision, as pages ask for it.
[[nodiscard]] asio::awaitable<ConnectStatus> status(Environment environment,
                                                    shell::System system = shell::this_system);

// Brings the companion up: starts its program when it is installed, else
// opens a running daemon's address in the system browser. Fails with
// "couldn't start {path}: {error}", "couldn't open {url}: {error}" or
// "Vantorine Connect isn't on this computer".
[[nodiscard]] asio::awaitable<std::expected<void, std::string>>
open(Environment environment, shell::System system = shell::this_system);

} // namespace vantorine::connect
