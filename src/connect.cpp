#include "src/connect.h"

#include "platform/http/http.h"
#include "platform/process/process.h"
#include "shell/external.h"

#include <asio/this_coro.hpp>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace vantorine::connect {

namespace {

using platform::url::Url;

constexpr std::string_view daemon_file_name = "daemon.json";
constexpr std::string_view health_path = "/api/health";
// The error open() returns when neither an installed program nor a running daemon is found.
constexpr std::string_view not_here = "Vantorine Connect isn't on this computer";
// The daemon answers within this, or counts as not running.
constexpr std::chrono::milliseconds health_time_limit{1000};
// A daemon file or health answer is a few dozen bytes; far more is no daemon.
constexpr std::size_t daemon_file_limit = std::size_t{64} * 1024;
constexpr std::size_t health_body_limit = std::size_t{8} * 1024;

// Unset and empty are alike, so an empty VANTORINE_CONNECT_HOME falls back to the product folder.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

// Parses one JSON value with nothing but white space after it, refusing a key
// given twice in any object.
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text) {
  // The parser would skip a byte order mark; a strict reader doesn't.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("not JSON: a byte order mark"));
  }
  // A stack with one key set per open object, innermost at back(), so equal keys in different
  // objects don't clash: in {"a":1,"b":{"a":2},"a":3} only the outer second "a" counts as
  // repeated.
  std::vector<std::set<std::string, std::less<>>> objects;
  std::optional<std::string> repeated;
  auto on_event = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    switch (event) {
    case nlohmann::json::parse_event_t::object_start:
      objects.emplace_back();
      break;
    case nlohmann::json::parse_event_t::key:
      // Only the first repeated key is kept for the message; parsing carries on to the end.
      if (!objects.back().insert(parsed.get<std::string>()).second && !repeated) {
        repeated = parsed.get<std::string>();
      }
      break;
    case nlohmann::json::parse_event_t::object_end:
      objects.pop_back();
      break;
    default:
      break;
    }
    // Returning true keeps every value; the callback only watches.
    return true;
  };
  nlohmann::json value;
  try {
    // Parsing from iterators refuses anything but white space after the value.
    value = nlohmann::json::parse(text.begin(), text.end(), on_event);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected("not JSON: " + std::string(error.what()));
  }
  if (repeated) {
    return std::unexpected("the key \"" + *repeated + "\" is given twice");
  }
  return value;
}

std::expected<std::uint32_t, std::string> read_pid(const nlohmann::json& value) {
  // Integers only: 5.0 or 1e3 are not process identifiers.
  if (value.is_number_unsigned()) {
    const auto pid = value.get<std::uint64_t>();
    if (pid <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(pid);
    }
  } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    return 0; // -0
  }
  return std::unexpected(R"("pid" is not an integer from 0 to 4294967295: )" + value.dump());
}

// The file's text, when it is a regular file of at most `limit` bytes. Opened
// without blocking, so a pipe put in its place can't hold the task.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK makes opening a FIFO return at once rather than wait for a writer; O_CLOEXEC keeps
  // the descriptor out of started processes.
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (file < 0) {
    return std::nullopt;
  }
  std::optional<std::string> text;
  struct stat info {};
  // A directory, FIFO or device, or a failed fstat, leaves the result empty.
  if (::fstat(file, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string read_so_far;
    std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t count = ::read(file, buffer.data(), buffer.size());
      // An interrupted read is retried; any other read error gives no text.
      if (count < 0 && errno == EINTR) {
        continue;
      }
      // Checked before appending: with a 64 KiB limit, a file of exactly 65536 bytes passes after
      // 16 full reads and a read of 0, while one byte more fails on the 17th read.
      if (count < 0 || read_so_far.size() + static_cast<std::size_t>(count) > limit) {
        break;
      }
      if (count == 0) {
        text = std::move(read_so_far);
        break;
      }
      read_so_far.append(buffer.data(), static_cast<std::size_t>(count));
    }
  }
  ::close(file);
  return text;
}

// The daemon's health endpoint: scheme, host and port of its address, and
// exactly the one path.
std::string health_address(const Url& daemon) {
  // Dereferences the host, which daemon_url has required; user, path, query and fragment are
  // dropped, and the port is written only when the address has one.
  std::string address = daemon.scheme + "://" + platform::url::serialize_host(*daemon.host);
  if (daemon.port) {
    address += ':' + std::to_string(*daemon.port);
  }
  return address + std::string(health_path);
}

} // namespace

// A value outside the named cases also gives "unsupported".
std::string_view status_text(ConnectStatus status) {
  switch (status) {
  case ConnectStatus::Running:
    return "running";
  case ConnectStatus::Installed:
    return "installed";
  case ConnectStatus::Missing:
    return "missing";
  case ConnectStatus::Unsupported:
    break;
  }
  return "unsupported";
}

Environment environment() {
  return Environment{variable("VANTORINE_CONNECT_HOME"), variable("LOCALAPPDATA"),
                     shell::user_directories()};
}

// LOCALAPPDATA wins on every system when absolute. Otherwise macOS uses home/Library/Application
// Support, and other systems an absolute XDG_DATA_HOME, then home/.local/share. A relative value
// is passed over, and nothing usable gives nothing.
std::optional<std::filesystem::path> product_folder(const Environment& environment,
                                                    shell::System system) {
  if (environment.local_app_data) {
    std::filesystem::path folder = *environment.local_app_data;
    if (folder.is_absolute()) {
      return folder;
    }
  }
  const std::filesystem::path user_home = environment.user.home;
  if (system == shell::System::MacOS) {
    if (user_home.is_absolute()) {
      return user_home / "Library" / "Application Support";
    }
    return std::nullopt;
  }
  // The XDG base directory rules ignore a relative XDG_DATA_HOME.
  if (const std::filesystem::path data = environment.user.xdg_data_home; data.is_absolute()) {
    return data;
  }
  if (user_home.is_absolute()) {
    return user_home / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> home(const Environment& environment, shell::System system) {
  // Taken as given, without the absolute check the product folder gets.
  if (environment.connect_home) {
    return std::filesystem::path(*environment.connect_home);
  }
  if (auto folder = product_folder(environment, system)) {
    return *folder / "Vantorine" / "Launcher";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> installed_app(const Environment& environment,
                                                   shell::System system) {
  const auto folder = product_folder(environment, system);
  if (!folder) {
    return std::nullopt;
  }
  // Two names, tried in order; the first that is a regular file wins, and an error while checking
  // counts as absent.
  for (const char* name : {"Vantorine Connect.exe", "vantorine-connect.exe"}) {
    auto program = *folder / "Vantorine Connect" / name;
    std::error_code error;
    if (std::filesystem::is_regular_file(program, error)) {
      return program;
    }
  }
  return std::nullopt;
}

// Two forms: an object with "pid" and "url", where other keys are ignored, or an array of exactly
// two, [pid, url].
std::expected<DaemonFile, std::string> read_daemon_file(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) {
    return std::unexpected(value.error());
  }
  const nlohmann::json* pid = nullptr;
  const nlohmann::json* url = nullptr;
  if (value->is_object()) {
    const auto found_pid = value->find("pid");
    const auto found_url = value->find("url");
    if (found_pid == value->end() || found_url == value->end()) {
      return std::unexpected(std::string(R"(the daemon file needs "pid" and "url")"));
    }
    pid = &*found_pid;
    url = &*found_url;
  } else if (value->is_array() && value->size() == 2) {
    pid = &(*value)[0];
    url = &(*value)[1];
  } else {
    return std::unexpected(std::string("the daemon file is neither an object nor [pid, url]"));
  }
  auto number = read_pid(*pid);
  if (!number) {
    return std::unexpected(number.error());
  }
  // The URL text is checked as text only here; daemon_url decides whether it is an address to ask.
  if (!url->is_string()) {
    return std::unexpected(R"("url" is not text: )" + url->dump());
  }
  return DaemonFile{*number, url->get<std::string>()};
}

std::expected<std::uint32_t, std::string> read_health(std::string_view body) {
  auto value = parse_strict(body);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (!value->is_object()) {
    return std::unexpected(std::string("the health answer is not an object"));
  }
  const auto pid = value->find("pid");
  if (pid == value->end()) {
    return std::unexpected(std::string(R"(the health answer has no "pid")"));
  }
  // The same integer rules as the daemon file, so the two pids compare as equal numbers.
  return read_pid(*pid);
}

std::expected<Url, std::string> daemon_url(std::string_view text) {
  auto url = platform::url::parse(text);
  if (!url) {
    return std::unexpected("not a URL: " + std::string(text));
  }
  if (url->scheme != "http") {
    return std::unexpected("not an http address: " + url->href());
  }
  constexpr platform::url::Ipv4Address loopback{0x7F000001};
  if (!url->host || *url->host != platform::url::Host(loopback)) {
    return std::unexpected("not on 127.0.0.1: " + url->href());
  }
  return url;
}

// Every failure gives nothing and drops its reason. Only a daemon whose health answer names the
// pid in its file counts, so a listener reporting another pid is treated as not running.
asio::awaitable<std::optional<Url>> running(std::filesystem::path home) {
  const auto text = read_small_file(home / daemon_file_name, daemon_file_limit);
  if (!text) {
    co_return std::nullopt;
  }
  const auto file = read_daemon_file(*text);
  if (!file) {
    co_return std::nullopt;
  }
  auto address = daemon_url(file->url);
  if (!address) {
    co_return std::nullopt; // and nothing is sent
  }
  // The exchange gives up after a second or beyond 8 KiB of body, and that counts as not running.
  platform::http::Request request{health_address(*address), health_time_limit, health_body_limit};
  auto exchange = platform::http::get(std::move(request));
  const auto answer = co_await std::move(exchange);
  if (!answer) {
    co_return std::nullopt;
  }
  // The status code says nothing here: the body names the process or not.
  const auto pid = read_health(answer->body);
  if (!pid || *pid != file->pid) {
    co_return std::nullopt;
  }
  co_return std::move(*address);
}

// The order decides the answer: a running daemon is Running even when no installed program is
// found, and Installed means a program exists but no daemon answered.
asio::awaitable<ConnectStatus> status(Environment environment, shell::System system) {
  if (!companion_support(system)) {
    co_return ConnectStatus::Unsupported;
  }
  if (auto folder = home(environment, system)) {
    auto check = running(std::move(*folder));
    if (co_await std::move(check)) {
      co_return ConnectStatus::Running;
    }
  }
  if (installed_app(environment, system)) {
    co_return ConnectStatus::Installed;
  }
  co_return ConnectStatus::Missing;
}

asio::awaitable<std::expected<void, std::string>> open(Environment environment,
                                                       shell::System system) {
  // The installed program is preferred over a running daemon's address.
  if (auto program = installed_app(environment, system)) {
    // Started even when it runs already: the program itself decides what a
    // second start means.
    const auto reaper = co_await asio::this_coro::executor;
    if (auto started = platform::process::start(*program, reaper); !started) {
      co_return std::unexpected("couldn't start " + program->string() + ": " + started.error());
    }
    co_return std::expected<void, std::string>{};
  }
  // Without an installed program, a verified running daemon's address opens in the browser, and
  // the browser's result is the answer.
  if (auto folder = home(environment, system)) {
    auto check = running(std::move(*folder));
    if (auto address = co_await std::move(check)) {
      co_return shell::open_in_browser(*address);
    }
  }
  co_return std::unexpected(std::string(not_here));
}

} // namespace vantorine::connect
