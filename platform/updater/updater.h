// The update service: settings, the release feed check, the package download
// with its minisign signature check, and the installation of a package in
// place of the installed application bundle.
#pragma once

#include "platform/semver/semver.h"
#include "platform/url/url.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace platform::updater {

// The updater's settings, as the application's configuration gives them.
struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey; // base64 of a minisign public key file
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  bool allow_downgrades = false;

  // Reads the updater's JSON object. Every key is also accepted in its
  // hyphenated form; unknown keys are ignored; "pubkey" is required.
  [[nodiscard]] static std::expected<Settings, std::string> from_json(const nlohmann::json& value);
};

// Which build this is: names used in feed addresses and to pick the package.
struct Target {
  std::string os;        // "darwin", "linux"
  std::string arch;      // "x86_64", "aarch64"
  std::string installer; // "app"

  // "linux", the architecture this program was built for, "app".
  [[nodiscard]] static Target host();
  // The platform keys of the feed document, in the order they are tried.
  [[nodiscard]] std::vector<std::string> platform_keys() const;
};

// When a transfer gives up. There is no limit on the whole transfer, so a
// slow but live link still gets the package.
struct TransferLimits {
  std::chrono::seconds connect{30};
  // Fewer than `low_speed_bytes` bytes a second for this long ends it.
  std::chrono::seconds low_speed_window{60};
  long low_speed_bytes = 1024;
};

// The most a feed document may hold; a bigger one is refused unread.
inline constexpr std::size_t feed_size_limit = std::size_t{1} << 20;

// What the application hands in besides the settings.
struct Environment {
  Target target = Target::host();
  semver::Version current_version;
  // The User-Agent header is "{user_agent_name}/{user_agent_version}".
  std::string user_agent_name;
  std::string user_agent_version;
  // The running executable; the one of this process when absent.
  std::optional<std::filesystem::path> executable;
  TransferLimits limits;
  // Where the package is kept until it is installed: the system's temporary
  // directory when it is on the bundle's volume, else the bundle's folder.
  std::filesystem::path temp_directory;
};

// The request settings and the signature rules that download and installation
// reuse from the check.
struct RequestSettings {
  std::vector<std::pair<std::string, std::string>> headers; // extra headers
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  std::string user_agent;
  TransferLimits limits;
};

// An announced release that is newer (or, with downgrades allowed, different).
struct Update {
  std::string version;         // announced, normal semantic-version text
  std::string current_version; // running
  std::string target;          // operating system name
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  url::Url download_url;
  std::string signature; // base64 of a minisign signature file
  std::string raw_json;  // the feed document as received
  std::filesystem::path bundle_path;
  RequestSettings request;
  std::string pubkey;
  bool require_signed_version = false;
  std::filesystem::path temp_directory; // as in Environment
};

class Updater {
public:
  // Refuses an empty address list and addresses that are not https (unless
  // the settings allow it); finds the installed bundle from the executable.
  [[nodiscard]] static std::expected<Updater, std::string>
  build(const Settings& settings, std::vector<url::Url> endpoints, const Environment& environment);

  // Asks the feed addresses in order. No value: no update. A stop request
  // ends a transfer in progress with an error.
  [[nodiscard]] std::expected<std::optional<Update>, std::string>
  check(std::stop_token stop = {}) const;

  [[nodiscard]] const std::filesystem::path& bundle_path() const { return bundle_path_; }
  [[nodiscard]] const std::vector<url::Url>& endpoints() const { return endpoints_; }

private:
  Updater() = default;

  Settings settings_;
  std::vector<url::Url> endpoints_;
  Environment environment_;
  std::filesystem::path bundle_path_;
};

// The installed bundle for an executable: the directory two levels above the
// executable's directory when that is inside "Contents/MacOS", otherwise the
// executable's directory itself.
[[nodiscard]] std::filesystem::path bundle_for_executable(const std::filesystem::path& executable);

// A downloaded package: a file readable by its owner only, in the working
// area on the bundle's volume. The file goes with the object.
class PackageFile {
public:
  PackageFile() = default;
  explicit PackageFile(std::filesystem::path path) : path_(std::move(path)) {}
  PackageFile(PackageFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Streams the package to a file and checks its signature; only a package
// that passes is returned. A stop request ends the transfer with an error.
[[nodiscard]] std::expected<PackageFile, std::string> download(const Update& update,
                                                               std::stop_token stop = {});

// Checks a downloaded package against the update's key, signature and
// signed-version rule.
[[nodiscard]] std::expected<void, std::string> verify_package(const Update& update,
                                                              std::span<const std::byte> package);
// The same for a package file, read through a mapping.
[[nodiscard]] std::expected<void, std::string>
verify_package_file(const Update& update, const std::filesystem::path& package);

// Puts the package file in place of the installed bundle.
[[nodiscard]] std::expected<void, std::string> install(const Update& update,
                                                       const std::filesystem::path& package);

} // namespace platform::updater
