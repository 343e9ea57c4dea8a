// vantorine-release: packs a bundle directory, signs the package with a
// minisign secret key and writes the feed document that announces it.
#include "platform/semver/semver.h"
#include "platform/url/url.h"
#include "release.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace vantorine::release;

constexpr std::string_view usage =
    "usage: vantorine-release --bundle DIR --version VERSION --secret-key FILE\n"
    "                         --base-url URL --platform KEY [--platform KEY]...\n"
    "                         [--out DIR] [--notes TEXT] [--password-file FILE] [--legacy]\n"
    "\n"
    "Writes into DIR (default: the current directory) the package {bundle}.tar.gz,\n"
    "its signature {bundle}.tar.gz.sig (trusted comment with version:{VERSION}) and\n"
    "latest.json, whose platform entries point at URL/{bundle}.tar.gz.\n"
    "An encrypted secret key's password is read from --password-file, else from\n"
    "the first line of standard input.\n";

struct Options {
  fs::path bundle;
  std::string version;
  fs::path secret_key;
  std::string base_url;
  std::vector<std::string> platforms;
  fs::path out = ".";
  std::optional<std::string> notes;
  std::optional<fs::path> password_file;
  Hashing hashing = Hashing::Prehashed;
};

std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--legacy") {
      options.hashing = Hashing::Legacy;
      continue;
    }
    if (flag == "--help" || flag == "-h") {
      return std::unexpected("");
    }
    if (i + 1 >= argc) {
      return std::unexpected("missing value after " + std::string(flag));
    }
    const std::string value = argv[++i];
    if (flag == "--bundle") {
      options.bundle = value;
    } else if (flag == "--version") {
      options.version = value;
    } else if (flag == "--secret-key") {
      options.secret_key = value;
    } else if (flag == "--base-url") {
      options.base_url = value;
    } else if (flag == "--platform") {
      options.platforms.push_back(value);
    } else if (flag == "--out") {
      options.out = value;
    } else if (flag == "--notes") {
      options.notes = value;
    } else if (flag == "--password-file") {
      options.password_file = value;
    } else {
      return std::unexpected("unknown option " + std::string(flag));
    }
  }
  if (options.bundle.empty() || options.version.empty() || options.secret_key.empty() ||
      options.base_url.empty() || options.platforms.empty()) {
    return std::unexpected("--bundle, --version, --secret-key, --base-url and --platform are "
                           "required");
  }
  return options;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::unexpected("couldn't read " + path.string());
  }
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) {
    return std::unexpected("couldn't write " + path.string());
  }
  return {};
}

std::expected<void, std::string> run(const Options& options) {
  std::string_view version_text = options.version;
  while (version_text.starts_with('v')) {
    version_text.remove_prefix(1);
  }
  auto version = platform::semver::Version::parse(version_text);
  if (!version) {
    return std::unexpected("invalid version " + options.version + ": " + version.error());
  }
  const auto version_string = version->to_string();

  auto key_text = read_file(options.secret_key);
  if (!key_text) {
    return std::unexpected(key_text.error());
  }
  std::optional<std::string> password;
  if (SecretKey::is_encrypted(*key_text)) {
    std::string line;
    if (options.password_file) {
      auto text = read_file(*options.password_file);
      if (!text) {
        return std::unexpected(text.error());
      }
      line = text->substr(0, text->find('\n'));
    } else {
      std::getline(std::cin, line);
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    password = std::move(line);
  }
  auto key = SecretKey::parse(*key_text, password);
  if (!key) {
    return std::unexpected(options.secret_key.string() + ": " + key.error());
  }

  auto package = pack(options.bundle);
  if (!package) {
    return std::unexpected(package.error());
  }
  const auto bundle_name = fs::canonical(options.bundle).filename().string();
  const auto package_name = bundle_name + ".tar.gz";
  const auto timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const auto trusted_comment = "timestamp:" + std::to_string(timestamp) + "\tfile:" + package_name +
                               "\tversion:" + version_string;
  const auto signature = sign(*key, *package, trusted_comment, options.hashing).to_text();

  std::string base = options.base_url;
  while (base.ends_with('/')) {
    base.pop_back();
  }
  auto package_url = platform::url::parse(base + '/' + package_name);
  if (!package_url) {
    return std::unexpected("invalid base URL " + options.base_url + ": " + package_url.error());
  }
  std::map<std::string, FeedEntry> platforms;
  const auto signature_base64 = platform::minisign::base64_encode(
      {reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()});
  for (const auto& platform_key : options.platforms) {
    platforms[platform_key] = FeedEntry{package_url->serialize(), signature_base64};
  }
  const auto feed = feed_document(version_string, options.notes, now_rfc3339(), platforms);

  std::error_code error;
  fs::create_directories(options.out, error);
  if (error) {
    return std::unexpected(options.out.string() + ": " + error.message());
  }
  const std::string_view package_bytes(reinterpret_cast<const char*>(package->data()),
                                       package->size());
  for (const auto& [name, bytes] :
       {std::pair<std::string, std::string_view>{package_name, package_bytes},
        {package_name + ".sig", signature},
        {"latest.json", feed}}) {
    if (auto written = write_file(options.out / name, bytes); !written) {
      return written;
    }
  }
  std::cout << "wrote " << (options.out / package_name).string() << ", "
            << (options.out / (package_name + ".sig")).string() << " and "
            << (options.out / "latest.json").string() << '\n';
  return {};
}

} // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    if (!options.error().empty()) {
      std::cerr << "vantorine-release: " << options.error() << "\n\n";
    }
    std::cerr << usage;
    return options.error().empty() ? 0 : 2;
  }
  if (auto done = run(*options); !done) {
    std::cerr << "vantorine-release: " << done.error() << '\n';
    return 1;
  }
  return 0;
}
