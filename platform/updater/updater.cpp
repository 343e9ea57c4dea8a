// Settings, build, check, download and the package's signature check.
#include "platform/updater/updater.h"

#include "platform/text/utf8.h"
#include "platform/updater/detail/feed.h"
#include "platform/updater/detail/http_client.h"
#include "platform/updater/detail/install.h"
#include "platform/updater/minisign.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace platform::updater {
namespace {

using nlohmann::json;

constexpr std::string_view no_release = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view insecure_endpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view no_endpoints = "Updater does not have any endpoints set.";

// A setting under its camel-case key or its hyphenated one, never both.
std::expected<const json*, std::string> setting(const json& object, const char* key,
                                                const char* hyphenated) {
  // Looks up both spellings before choosing, so an object with both is an error and not a silent
  // pick: {"allowDowngrades": true, "allow-downgrades": false} fails with "duplicate field
  // `allowDowngrades`". A null `hyphenated` searches the camel-case key alone. The result is a
  // null pointer when neither key is present.
  auto first = object.find(key);
  auto second = hyphenated != nullptr ? object.find(hyphenated) : object.end();
  if (first != object.end() && second != object.end()) {
    return std::unexpected(std::string("duplicate field `") + key + "`");
  }
  if (first != object.end()) {
    return &*first;
  }
  if (second != object.end()) {
    return &*second;
  }
  return nullptr;
}

std::expected<void, std::string> read_flag(const json& object, const char* key,
                                           const char* hyphenated, bool& flag) {
  auto value = setting(object, key, hyphenated);
  if (!value) {
    return std::unexpected(value.error());
  }
  // An absent key or a JSON null leaves `flag` as it was, so the caller's default stands. Only a
  // real boolean overwrites it, and any other type is an error naming the camel-case key.
  if (*value == nullptr || (*value)->is_null()) {
    return {};
  }
  if (!(*value)->is_boolean()) {
    return std::unexpected(std::string("invalid type for `") + key + "`: expected a boolean");
  }
  flag = (*value)->get<bool>();
  return {};
}

// Control characters, DEL, every non-ASCII byte and "+" are percent-encoded,
// so that build metadata survives as "%2B" in a query or path.
std::string encode_version(std::string_view text) {
  // Each escaped byte becomes "%" and two uppercase hex digits, high nibble first. "1.0.0+build.5"
  // becomes "1.0.0%2Bbuild.5", and a UTF-8 lead byte 0xC3 becomes "%C3". Printable ASCII other
  // than "+" passes through unchanged, "/" and "?" included.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '+') {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, not after the replaced one. A replacement that
  // contains `from` is therefore not matched again.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool has_header(const std::vector<std::pair<std::string, std::string>>& headers,
                std::string_view name) {
  // Compares names by ASCII lower case. ranges::equal also requires equal lengths, so "accept" and
  // "ACCEPT" match but "Accept " does not.
  return std::ranges::any_of(headers, [name](const auto& header) {
    return std::ranges::equal(header.first, name, [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  });
}

detail::HttpRequest request_for(const RequestSettings& settings, std::string url,
                                std::string_view accept, std::stop_token stop) {
  detail::HttpRequest request{.url = std::move(url),
                              .headers = settings.headers,
                              .user_agent = settings.user_agent,
                              .accept_invalid_certs = settings.accept_invalid_certs,
                              .accept_invalid_hostnames = settings.accept_invalid_hostnames,
                              .limits = settings.limits,
                              .stop = std::move(stop)};
  // An Accept header from the caller's settings wins, in any letter case. The default for this
  // request is added only when none is present.
  if (!has_header(request.headers, "Accept")) {
    request.headers.emplace_back("Accept", std::string(accept));
  }
  return request;
}

std::string_view without_leading_v(std::string_view text) {
  // Strips every leading "v", not just one: "vv1.2.0" becomes "1.2.0".
  while (text.starts_with('v')) {
    text.remove_prefix(1);
  }
  return text;
}

std::expected<void, std::string> check_signed_version(const std::string& trusted_comment,
                                                      const std::string& announced,
                                                      bool require_signed_version) {
  // Walks the trusted comment's tab-separated fields, and the first "version:" field decides. For
  // "file:app.tar.gz\tversion:v1.2.0" with "1.2.0" announced, both sides lose their "v", parse as
  // semver and compare equal, so the check passes.
  std::string_view rest = trusted_comment;
  while (true) {
    const auto tab = rest.find('\t');
    const auto field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      const auto signed_text = field.substr(std::string_view("version:").size());
      const auto ours = without_leading_v(signed_text);
      const auto theirs = without_leading_v(announced);
      auto a = semver::Version::parse(ours);
      auto b = semver::Version::parse(theirs);
      // When either side fails to parse as semver, the stripped texts must match exactly instead.
      const bool same = a && b ? *a == *b : ours == theirs;
      if (same) {
        return {};
      }
      return std::unexpected("The update was signed for version " + std::string(signed_text) +
                             " but the update endpoint announced version " + announced +
                             ". The endpoint response may have been tampered with to force "
                             "installing a different release.");
    }
    if (tab == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(tab + 1);
  }
  // With no version field at all, the signature is accepted unless the settings demand a signed
  // version.
  if (!require_signed_version) {
    return {};
  }
  return std::unexpected(
      "The update signature does not specify the version it was signed for, which "
      "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
      "`requireSignedVersion`.");
}

// Base64 of a text file: the key or the signature as the tools wrote them.
std::expected<std::string, std::string>
decode_text(const std::string& base64, std::string_view what, std::string_view made_by) {
  // The configured key and signature are base64 of whole minisign files. The decoded bytes must be
  // UTF-8 text before they are parsed line by line. The message quotes the original base64 so it
  // can be checked against the source.
  auto decoded = minisign::base64_decode(base64);
  if (!decoded) {
    return std::unexpected(decoded.error());
  }
  if (!text::is_utf8(*decoded)) {
    return std::unexpected("The " + std::string(what) + " " + base64 +
                           " could not be decoded, please check if it is a valid base64 "
                           "string. The " +
                           std::string(what) + " must be the contents of " + std::string(made_by) +
                           ", as a string.");
  }
  return decoded;
}

} // namespace

std::expected<Settings, std::string> Settings::from_json(const json& value) {
  // The endpoints are read leniently: a missing or non-array "endpoints" gives an empty list, and
  // elements that are not strings are dropped. "pubkey" is required and must be a string.
  if (!value.is_object()) {
    return std::unexpected("invalid type: expected the updater settings to be an object");
  }
  Settings settings;
  if (auto endpoints = value.find("endpoints"); endpoints != value.end() && endpoints->is_array()) {
    for (const auto& element : *endpoints) {
      if (element.is_string()) {
        settings.endpoints.push_back(element.get<std::string>());
      }
    }
  }
  auto pubkey = value.find("pubkey");
  if (pubkey == value.end()) {
    return std::unexpected("missing field `pubkey`");
  }
  if (!pubkey->is_string()) {
    return std::unexpected("invalid type for `pubkey`: expected a string");
  }
  settings.pubkey = pubkey->get<std::string>();

  // Member pointers let every flag go through the same duplicate and type checks. The flags are
  // read in table order, and the first failing flag's error is returned.
  const struct {
    const char* key;
    const char* hyphenated;
    bool Settings::*flag;
  } flags[] = {
      {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
       &Settings::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs",
       &Settings::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
       &Settings::dangerous_accept_invalid_hostnames},
      {"requireSignedVersion", "require-signed-version", &Settings::require_signed_version},
      {"allowDowngrades", "allow-downgrades", &Settings::allow_downgrades},
  };
  for (const auto& flag : flags) {
    if (auto read = read_flag(value, flag.key, flag.hyphenated, settings.*flag.flag); !read) {
      return std::unexpected(read.error());
    }
  }
  return settings;
}

Target Target::host() {
#if defined(__APPLE__)
  // Every non-Apple build reports "linux". The architecture comes from the compiler's predefined
  // macros, with "unknown" when none match.
  constexpr const char* os = "darwin";
#else
  constexpr const char* os = "linux";
#endif
#if defined(__x86_64__)
  constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* arch = "aarch64";
#elif defined(__i386__)
  constexpr const char* arch = "i686";
#elif defined(__arm__)
  constexpr const char* arch = "armv7";
#elif defined(__riscv)
  constexpr const char* arch = "riscv64";
#else
  constexpr const char* arch = "unknown";
#endif
  return Target{os, arch, "app"};
}

std::vector<std::string> Target::platform_keys() const {
  // The more specific key comes first, for example "linux-x86_64-app" then "linux-x86_64". `check`
  // takes the first key the feed contains, so an installer-specific entry wins over the generic
  // one.
  return {os + '-' + arch + '-' + installer, os + '-' + arch};
}

std::filesystem::path bundle_for_executable(const std::filesystem::path& executable) {
  auto directory = executable.parent_path();
  // Matches the text anywhere in the path. "/Applications/X.app/Contents/MacOS/x" has the
  // directory "/Applications/X.app/Contents/MacOS", and going up two levels gives
  // "/Applications/X.app". Any other executable's bundle is its own directory.
  if (directory.string().find("Contents/MacOS") != std::string::npos) {
    return directory.parent_path().parent_path();
  }
  return directory;
}

std::expected<Updater, std::string> Updater::build(const Settings& settings,
                                                   std::vector<url::Url> endpoints,
                                                   const Environment& environment) {
  // A single non-https endpoint rejects the whole list unless the insecure-transport flag is set.
  if (endpoints.empty()) {
    return std::unexpected(std::string(no_endpoints));
  }
  if (!settings.dangerous_insecure_transport_protocol) {
    for (const auto& endpoint : endpoints) {
      if (endpoint.scheme != "https") {
        return std::unexpected(std::string(insecure_endpoint));
      }
    }
  }
  std::filesystem::path executable;
  if (environment.executable) {
    executable = *environment.executable;
  } else {
    std::error_code error;
    // The running executable is found through /proc/self/exe only when the environment does not
    // name it. A failure there fails the build with the system's message.
    executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
      return std::unexpected(error.message());
    }
  }
  Updater updater;
  updater.settings_ = settings;
  updater.endpoints_ = std::move(endpoints);
  updater.environment_ = environment;
  updater.bundle_path_ = bundle_for_executable(executable);
  return updater;
}

std::expected<std::optional<Update>, std::string> Updater::check(std::stop_token stop) const {
  const auto& target = environment_.target;
  const auto current = environment_.current_version.to_string();
  // Starts with no extra headers. The user agent is "name/version" from the environment.
  RequestSettings request_settings{
      {},
      settings_.dangerous_accept_invalid_certs,
      settings_.dangerous_accept_invalid_hostnames,
      environment_.user_agent_name + '/' + environment_.user_agent_version,
      environment_.limits,
  };

  std::optional<std::string> remembered;
  std::optional<detail::Release> release;
  std::string raw_json;
  for (const auto& endpoint : endpoints_) {
    // The encoded forms first: parsing turns braces in a path into %7B and %7D.
    auto text = endpoint.serialize();
    const std::pair<std::string_view, std::string> placeholders[] = {
        {"%7B%7Bcurrent_version%7D%7D", encode_version(current)},
        {"%7B%7Btarget%7D%7D", target.os},
        {"%7B%7Barch%7D%7D", target.arch},
        {"%7B%7Bbundle_type%7D%7D", target.installer},
        {"{{current_version}}", encode_version(current)},
        {"{{target}}", target.os},
        {"{{arch}}", target.arch},
        {"{{bundle_type}}", target.installer},
    };
    for (const auto& [from, to] : placeholders) {
      replace_all(text, from, to);
    }
    // A URL that no longer parses after substitution ends the check at once, without trying the
    // next endpoint.
    auto url = url::parse(text);
    if (!url) {
      return std::unexpected(url.error());
    }

    // The document is small; a bigger body is refused before it is parsed,
    // so that a broken or hostile server cannot fill the memory.
    auto request = request_for(request_settings, url->serialize(), "application/json", stop);
    // A response body above `feed_size_limit` is refused before it is parsed.
    request.body_limit = feed_size_limit;
    auto response = detail::http_get(request);
    if (!response) {
      // A transport failure is remembered, and the next endpoint is tried.
      remembered = response.error();
      continue;
    }
    // A status outside 2xx is skipped without touching `remembered`. If every endpoint answers
    // this way, the result is `no_release`. An earlier transport error is still reported, though,
    // even if later endpoints answered 404.
    if (response->status < 200 || response->status > 299) {
      continue;
    }
    // 204 means there is no update. It returns at once, and later endpoints are not asked.
    if (response->status == 204) {
      return std::nullopt;
    }
    const std::string_view body(reinterpret_cast<const char*>(response->body.data()),
                                response->body.size());
    auto feed = detail::read_feed(body);
    if (!feed) {
      // A body that is not JSON at all aborts the check. Other feed faults only move on to the
      // next endpoint.
      if (feed.error().fault == detail::FeedFault::NotJson) {
        return std::unexpected(feed.error().message);
      }
      remembered = feed.error().message;
      continue;
    }
    // A good feed clears failures from earlier endpoints so they cannot override this success.
    remembered.reset();
    release = *std::move(feed);
    raw_json = std::string(body);
    break;
  }
  if (remembered) {
    return std::unexpected(*remembered);
  }
  if (!release) {
    return std::unexpected(std::string(no_release));
  }

  const auto& announced = release->version;
  // With downgrades allowed, any different version counts: current 2.0.0 with 1.9.0 announced is
  // an update. Otherwise only a strictly greater version is.
  const bool is_update = settings_.allow_downgrades ? announced != environment_.current_version
                                                    : announced > environment_.current_version;

  // The package is chosen whatever the version says, so a feed without an entry
  // for this platform is reported even when there is nothing newer.
  url::Url package_url;
  std::string signature;
  // A feed with a platforms object must have an entry for one of this target's keys. Without that
  // object, the release's top-level url and signature are used.
  if (release->platforms) {
    const auto keys = target.platform_keys();
    auto found = std::ranges::find_if(
        keys, [&](const std::string& key) { return release->platforms->contains(key); });
    if (found == keys.end()) {
      // Lists the keys in the order they were tried, as ["linux-x86_64-app", "linux-x86_64"].
      std::string list = "[";
      for (std::size_t i = 0; i < keys.size(); ++i) {
        list += (i == 0 ? "\"" : ", \"") + keys[i] + '"';
      }
      list += ']';
      return std::unexpected("None of the fallback platforms `" + list +
                             "` were found in the response `platforms` object");
    }
    const auto& entry = release->platforms->at(*found);
    package_url = entry.url;
    signature = entry.signature;
  } else {
    package_url = *release->url;
    signature = *release->signature;
  }
  if (!is_update) {
    return std::nullopt;
  }

  // Carries everything `download` needs, including the request settings and the public key, so the
  // download works from the Update alone.
  Update update;
  update.version = announced.to_string();
  update.current_version = current;
  update.target = target.os;
  update.notes = release->notes;
  update.pub_date = release->pub_date;
  update.download_url = std::move(package_url);
  update.signature = std::move(signature);
  update.raw_json = std::move(raw_json);
  update.bundle_path = bundle_path_;
  update.request = std::move(request_settings);
  update.pubkey = settings_.pubkey;
  update.require_signed_version = settings_.require_signed_version;
  update.temp_directory = environment_.temp_directory;
  return update;
}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  // Hands the old path to a temporary whose destructor deletes that file, then takes `other`'s
  // path and leaves it empty. After a = std::move(b), a's previous file is gone, a owns b's file,
  // and b's destructor does nothing. A self-move changes nothing.
  if (this != &other) {
    PackageFile gone(std::exchange(path_, std::exchange(other.path_, {})));
  }
  return *this;
}

PackageFile::~PackageFile() {
  // An empty path marks a moved-from or released object. A failed removal is ignored, as a
  // destructor cannot report it.
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

namespace {

struct Checks {
  minisign::PublicKey key;
  minisign::Signature signature;
};

// The key and the signature of the update, read before anything is fetched.
std::expected<Checks, std::string> read_checks(const Update& update) {
  // Both texts are decoded and parsed before any network traffic, so a bad key or signature fails
  // without a download. The first error in the order key then signature is returned.
  auto key_text =
      decode_text(update.pubkey, "public key", "the public key file of the signing key");
  if (!key_text) {
    return std::unexpected(key_text.error());
  }
  auto signature_text =
      decode_text(update.signature, "signature", "the signature file made by the bundler");
  if (!signature_text) {
    return std::unexpected(signature_text.error());
  }
  auto key = minisign::PublicKey::parse(*key_text);
  if (!key) {
    return std::unexpected(key.error());
  }
  auto signature = minisign::Signature::parse(*signature_text);
  if (!signature) {
    return std::unexpected(signature.error());
  }
  return Checks{*key, *std::move(signature)};
}

std::string errno_text() {
  // Reads errno as it stands, so it has to be called before anything else can change errno.
  return std::error_code(errno, std::system_category()).message();
}

// Writes all of `bytes`; a short write is retried, a failed one is an error.
std::expected<void, std::string> write_all(int fd, std::span<const std::byte> bytes) {
  // A short write sends the rest again from where it stopped. An EINTR retries the same bytes, and
  // any other error ends the write.
  while (!bytes.empty()) {
    const auto wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected("couldn't write the package: " + errno_text());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

// Verifies a whole file through a read-only mapping, read in order.
std::expected<void, std::string> verify_mapped(const Checks& checks,
                                               const std::filesystem::path& package) {
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("couldn't read the package: " + errno_text());
  }
  std::error_code size_error;
  const auto size = std::filesystem::file_size(package, size_error);
  if (size_error) {
    ::close(fd);
    return std::unexpected("couldn't read the package: " + size_error.message());
  }
  // An empty file is verified as empty data without mapping, since mmap refuses a length of zero.
  if (size == 0) {
    ::close(fd);
    return minisign::verify(checks.key, checks.signature, {});
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) {
    return std::unexpected("couldn't read the package: " + errno_text());
  }
  (void)::madvise(mapped, size, MADV_SEQUENTIAL);
  auto verified =
      minisign::verify(checks.key, checks.signature, {static_cast<const std::byte*>(mapped), size});
  ::munmap(mapped, size);
  return verified;
}

} // namespace

std::expected<PackageFile, std::string> download(const Update& update, std::stop_token stop) {
  auto checks = read_checks(update);
  if (!checks) {
    return std::unexpected(checks.error());
  }
  // The package goes to the volume it will be unpacked on, never to memory,
  // and only its owner may read it.
  auto area = detail::working_area(update.bundle_path, update.temp_directory);
  if (!area) {
    return std::unexpected(area.error());
  }
  // mkostemp replaces the X's in `pattern` in place, so `pattern` then holds the real file name.
  // Handing that name to a PackageFile right away means every later error return deletes the
  // partial file.
  std::string pattern = (*area / ".update-package-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("couldn't make a file for the package: " + errno_text());
  }
  PackageFile package{std::filesystem::path(pattern)};
  (void)::fchmod(fd, 0600);

  // Only an "ED" signature is checked against a digest. Hashing each chunk as it is written avoids
  // reading the file back. A legacy signature is checked afterwards over the mapped file.
  const bool prehashed = checks->signature.algorithm == minisign::prehashed_algorithm;
  minisign::Hasher hasher;
  const detail::BodySink sink =
      [&](std::span<const std::byte> bytes) -> std::expected<void, std::string> {
    if (prehashed) {
      hasher.update(bytes);
    }
    return write_all(fd, bytes);
  };
  auto status = detail::http_get_to(request_for(update.request, update.download_url.serialize(),
                                                "application/octet-stream", std::move(stop)),
                                    sink);
  // The descriptor is closed on every path before any result is looked at. A failed close is only
  // reported once the HTTP status has passed, since an HTTP failure is the more telling error.
  const int closed = ::close(fd);
  if (!status) {
    return std::unexpected(status.error());
  }
  if (*status < 200 || *status > 299) {
    // A 404 gives its number followed by the reason phrase when `reason_phrase` knows one, or the
    // bare number when it does not.
    auto text = std::to_string(*status);
    if (auto reason = detail::reason_phrase(*status); !reason.empty()) {
      text += ' ' + reason;
    }
    return std::unexpected("`Download request failed with status: " + text + "`");
  }
  if (closed != 0) {
    return std::unexpected("couldn't write the package: " + errno_text());
  }
  auto verified = prehashed
                      ? minisign::verify_digest(checks->key, checks->signature, hasher.finish())
                      : verify_mapped(*checks, package.path());
  if (!verified) {
    return std::unexpected(verified.error());
  }
  // The trusted comment is covered by the global signature that the verification above checks. Its
  // version field is therefore read only after verification has passed.
  if (auto versioned = check_signed_version(checks->signature.trusted_comment, update.version,
                                            update.require_signed_version);
      !versioned) {
    return std::unexpected(versioned.error());
  }
  // Moving the PackageFile out keeps the verified file on disk. From here its owner is the caller.
  return package;
}

std::expected<void, std::string> verify_package_file(const Update& update,
                                                     const std::filesystem::path& package) {
  // Checks a package that is already on disk. It goes through the mapped, whole-data `verify`
  // whatever the signature's algorithm, with the same version rule as `download`.
  auto checks = read_checks(update);
  if (!checks) {
    return std::unexpected(checks.error());
  }
  if (auto verified = verify_mapped(*checks, package); !verified) {
    return std::unexpected(verified.error());
  }
  return check_signed_version(checks->signature.trusted_comment, update.version,
                              update.require_signed_version);
}

std::expected<void, std::string> verify_package(const Update& update,
                                                std::span<const std::byte> package) {
  // Verifies package bytes already held in memory, with the same key, signature and version checks
  // as for a file.
  auto checks = read_checks(update);
  if (!checks) {
    return std::unexpected(checks.error());
  }
  if (auto verified = minisign::verify(checks->key, checks->signature, package); !verified) {
    return std::unexpected(verified.error());
  }
  return check_signed_version(checks->signature.trusted_comment, update.version,
                              update.require_signed_version);
}

} // namespace platform::updater
