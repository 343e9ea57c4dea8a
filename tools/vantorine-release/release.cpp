// Release making. Depends on libsodium (Ed25519, BLAKE2b, scrypt), libarchive
// and nlohmann/json.
#include "release.h"

#include "platform/sodium/sodium.h"

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

namespace vantorine::release {
namespace {

namespace minisign = platform::minisign;
namespace fs = std::filesystem;

// The secret key file's fields, in order.
constexpr std::size_t algorithm_size = 2;
constexpr std::size_t salt_size = 32;
constexpr std::size_t keynum_size = 8 + 64 + 32; // key id, secret key, checksum
// Adds up to 158 bytes: three 2-byte algorithm fields (6), the 32-byte salt, the 8-byte opslimit
// and the 8-byte memlimit (16), then the 104-byte keynum block. That puts keynum at offset 54.
constexpr std::size_t secret_file_size = 3 * algorithm_size + salt_size + 8 + 8 + keynum_size;
constexpr std::uint8_t no_kdf[2] = {0, 0};
constexpr std::uint8_t scrypt_kdf[2] = {'S', 'c'};
constexpr std::uint8_t blake2_checksum[2] = {'B', '2'};

// Reads eight bytes as a little-endian integer. It starts from bytes[7], so bytes[0] ends up as
// the lowest byte; {1,0,0,0,0,0,0,0} gives 1.
std::uint64_t load_le64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

std::string key_id_text(const minisign::KeyId& key_id) {
  // minisign shows the key id as a little-endian number in upper-case hex.
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Walks the id from its last byte back to its first. Id bytes 01 02 … 08 therefore print as
  // "0807060504030201".
  for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte) {
    out += hex[*byte >> 4];
    out += hex[*byte & 15];
  }
  return out;
}

// Computes a 32-byte BLAKE2b digest over the algorithm tag, the 8-byte key id and the 64-byte
// secret. parse compares it with the 32 bytes stored after them in the keynum block.
std::array<std::uint8_t, 32> checksum(const SecretKey& key) {
  std::array<std::uint8_t, 32> out{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, out.size());
  crypto_generichash_update(&state, minisign::legacy_algorithm.data(), 2);
  crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
  crypto_generichash_update(&state, key.secret.data(), key.secret.size());
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

// These deleters let unique_ptr free the libarchive handles on every early return in pack.
struct WriteDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryDeleter {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

} // namespace

// Takes the text after the first newline, up to the next newline, then strips trailing '\r' and '
// '. "c\nABC \r\n" yields "ABC"; text with no newline yields an empty view.
std::string_view SecretKey::key_line(std::string_view text) {
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) {
    return {};
  }
  auto line = text.substr(newline + 1);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  return line;
}

bool SecretKey::is_encrypted(std::string_view text) {
  auto raw = minisign::base64_decode(key_line(text));
  // Only the decoded length and the KDF tag at offset 2 are checked. The comment line and the
  // other tags are left to parse.
  return raw && raw->size() == secret_file_size && std::memcmp(raw->data() + 2, scrypt_kdf, 2) == 0;
}

std::expected<SecretKey, std::string> SecretKey::parse(std::string_view text,
                                                       std::optional<std::string_view> password) {
  platform::sodium::start();
  if (!text.starts_with("untrusted comment: ")) {
    return std::unexpected("not a minisign secret key file: the first line is not a comment");
  }
  auto decoded = minisign::base64_decode(key_line(text));
  if (!decoded || decoded->size() != secret_file_size) {
    return std::unexpected("not a minisign secret key file: the key line is malformed");
  }
  // Copied into a mutable buffer because decryption XORs the keynum block in place.
  std::vector<std::uint8_t> raw(decoded->begin(), decoded->end());
  // Field offsets: algorithm 0, KDF 2, checksum algorithm 4, salt 6, opslimit 38, memlimit 46,
  // keynum 54.
  const std::uint8_t* algorithm = raw.data();
  const std::uint8_t* kdf = raw.data() + 2;
  const std::uint8_t* checksum_algorithm = raw.data() + 4;
  const std::uint8_t* salt = raw.data() + 6;
  const std::uint8_t* opslimit = salt + salt_size;
  const std::uint8_t* memlimit = opslimit + 8;
  std::uint8_t* keynum = raw.data() + (secret_file_size - keynum_size);
  if (std::memcmp(algorithm, minisign::legacy_algorithm.data(), 2) != 0 ||
      std::memcmp(checksum_algorithm, blake2_checksum, 2) != 0) {
    return std::unexpected("unsupported secret key algorithm");
  }
  const bool encrypted = std::memcmp(kdf, scrypt_kdf, 2) == 0;
  if (!encrypted && std::memcmp(kdf, no_kdf, 2) != 0) {
    return std::unexpected("unsupported key derivation in the secret key");
  }
  if (encrypted) {
    if (!password) {
      return std::unexpected("the secret key is encrypted and no password was given");
    }
    std::array<std::uint8_t, keynum_size> stream{};
    // scrypt turns the password, salt and stored limits into a 104-byte keystream, one byte for
    // each keynum byte.
    if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password->data(),
                                           password->size(), salt, load_le64(opslimit),
                                           static_cast<std::size_t>(load_le64(memlimit))) != 0) {
      return std::unexpected("the password could not be turned into a key (out of memory?)");
    }
    // XORing the keystream over keynum recovers the key id, secret and checksum. A wrong password
    // still succeeds here and yields garbage, which only the checksum below detects.
    for (std::size_t i = 0; i < keynum_size; ++i) {
      keynum[i] ^= stream[i];
    }
    sodium_memzero(stream.data(), stream.size());
  }
  SecretKey key;
  std::memcpy(key.key_id.data(), keynum, 8);
  std::memcpy(key.secret.data(), keynum + 8, 64);
  // Keys written without a password carry no checksum.
  if (encrypted) {
    const auto expected = checksum(key);
    // sodium_memcmp compares in constant time. A mismatch is the only sign of a wrong password.
    if (sodium_memcmp(expected.data(), keynum + 72, 32) != 0) {
      sodium_memzero(raw.data(), raw.size());
      return std::unexpected("wrong password for the secret key");
    }
  }
  sodium_memzero(raw.data(), raw.size());
  // The public half is stored beside the seed, not derived from it: a key
  // whose halves disagree would sign releases that no updater accepts.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> derived{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> scratch{};
  // Rebuilds the key pair from the first 32 bytes (the seed) so the result can be compared with
  // the stored public half at bytes 32..63.
  crypto_sign_seed_keypair(derived.data(), scratch.data(), key.secret.data());
  sodium_memzero(scratch.data(), scratch.size());
  if (sodium_memcmp(derived.data(), key.secret.data() + 32, derived.size()) != 0) {
    sodium_memzero(key.secret.data(), key.secret.size());
    return std::unexpected("the secret key is damaged: its public half does not match it");
  }
  return key;
}

SecretKey SecretKey::generate() {
  platform::sodium::start();
  SecretKey key;
  std::array<std::uint8_t, 32> public_key{};
  // crypto_sign_keypair writes the public key both into the local array and into the second half
  // of secret. The local copy is not needed afterwards.
  crypto_sign_keypair(public_key.data(), key.secret.data());
  // The key id is random and independent of the key material.
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

minisign::PublicKey SecretKey::public_key() const {
  minisign::PublicKey key;
  key.algorithm = minisign::legacy_algorithm;
  key.key_id = key_id;
  // The public key is the second half of libsodium's 64-byte secret.
  std::memcpy(key.key.data(), secret.data() + 32, 32);
  return key;
}

std::string SecretKey::secret_key_file() const {
  // Everything not set below stays zero: the KDF tag, salt, limits and checksum. parse reads a
  // zero KDF tag as unencrypted and skips the checksum check.
  std::array<std::uint8_t, secret_file_size> raw{};
  std::memcpy(raw.data(), minisign::legacy_algorithm.data(), 2);
  std::memcpy(raw.data() + 4, blake2_checksum, 2);
  auto* keynum = raw.data() + (secret_file_size - keynum_size);
  std::memcpy(keynum, key_id.data(), 8);
  std::memcpy(keynum + 8, secret.data(), 64);
  return "untrusted comment: minisign encrypted secret key\n" + minisign::base64_encode(raw) + '\n';
}

std::string SecretKey::public_key_file() const {
  return "untrusted comment: minisign public key " + key_id_text(key_id) + '\n' +
         public_key().to_base64() + '\n';
}

minisign::Signature sign(const SecretKey& key, std::span<const std::byte> data,
                         std::string_view trusted_comment, Hashing hashing) {
  platform::sodium::start();
  minisign::Signature signature;
  signature.untrusted_comment = "signature from minisign secret key";
  signature.key_id = key.key_id;
  signature.trusted_comment = std::string(trusted_comment);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Prehashed signs the 64-byte BLAKE2b digest of the data rather than the data itself. Legacy
  // signs the raw bytes.
  if (hashing == Hashing::Prehashed) {
    signature.algorithm = minisign::prehashed_algorithm;
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
    crypto_sign_detached(signature.signature.data(), nullptr, digest.data(), digest.size(),
                         key.secret.data());
  } else {
    signature.algorithm = minisign::legacy_algorithm;
    crypto_sign_detached(signature.signature.data(), nullptr, bytes, data.size(),
                         key.secret.data());
  }
  // The global signature covers the signature bytes followed by the trusted comment. The comment
  // cannot change without invalidating it.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), trusted_comment.begin(), trusted_comment.end());
  crypto_sign_detached(signature.global_signature.data(), nullptr, global.data(), global.size(),
                       key.secret.data());
  return signature;
}

std::expected<std::vector<std::byte>, std::string> pack(const fs::path& bundle_path) {
  std::error_code error;
  // canonical resolves links, so the archive's top-level name is the real directory's name.
  const auto bundle = fs::canonical(bundle_path, error);
  if (error) {
    return std::unexpected(bundle_path.string() + ": " + error.message());
  }
  if (!fs::is_directory(bundle, error)) {
    return std::unexpected(bundle.string() + ": not a directory");
  }
  // The bundle directory goes first so its entry precedes its contents. The rest are sorted so the
  // entry order does not depend on directory iteration order.
  std::vector<fs::path> paths{bundle};
  // A failed increment sets error and ends the loop. The error is reported just after.
  for (fs::recursive_directory_iterator it(bundle, error), end; !error && it != end;
       it.increment(error)) {
    paths.push_back(it->path());
  }
  if (error) {
    return std::unexpected(bundle.string() + ": " + error.message());
  }
  std::sort(paths.begin() + 1, paths.end());

  std::vector<std::byte> out;
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_new());
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  // A last-block size of 1 stops libarchive from padding the final block, so the output ends with
  // the gzip trailer.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  // The write callback appends every chunk to out and reports the full length as written.
  auto append = [](archive*, void* user, const void* buffer, std::size_t length) -> la_ssize_t {
    auto* sink = static_cast<std::vector<std::byte>*>(user);
    const auto* bytes = static_cast<const std::byte*>(buffer);
    sink->insert(sink->end(), bytes, bytes + length);
    return static_cast<la_ssize_t>(length);
  };
  if (archive_write_open(writer.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) {
    return std::unexpected(archive_error_string(writer.get()));
  }
  std::vector<char> buffer(1 << 20);
  for (const auto& path : paths) {
    struct stat status {};
    // lstat rather than stat, so a link is stored as a link and not as its target.
    if (::lstat(path.c_str(), &status) != 0) {
      return std::unexpected(path.string() + ": " + std::strerror(errno));
    }
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    archive_entry_copy_stat(entry.get(), &status);
    // Paths are taken relative to the bundle's parent. For a bundle /a/App, the entries are "App",
    // "App/x" and so on.
    const auto relative = path.lexically_relative(bundle.parent_path()).generic_string();
    archive_entry_set_pathname(entry.get(), relative.c_str());
    // Owner ids and names are replaced with root so entries do not carry the builder's accounts.
    // Modes and times come from the stat copied above.
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_uname(entry.get(), "root");
    archive_entry_set_gname(entry.get(), "root");
    if (S_ISLNK(status.st_mode)) {
      const auto target = fs::read_symlink(path, error);
      if (error) {
        return std::unexpected(path.string() + ": " + error.message());
      }
      archive_entry_set_symlink(entry.get(), target.c_str());
    } else if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
      return std::unexpected(path.string() + ": neither a file, a directory nor a link");
    }
    // The header must be written before the file's data.
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      return std::unexpected(archive_error_string(writer.get()));
    }
    if (S_ISREG(status.st_mode)) {
      std::ifstream file(path, std::ios::binary);
      // Reads in 1 MiB chunks until EOF. A short final read still has its gcount bytes written.
      while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto count = static_cast<std::size_t>(file.gcount());
        if (count > 0 && archive_write_data(writer.get(), buffer.data(), count) < 0) {
          return std::unexpected(archive_error_string(writer.get()));
        }
      }
      // EOF sets only failbit and eofbit, so bad() singles out a real read error.
      if (file.bad()) {
        return std::unexpected(path.string() + ": read error");
      }
    }
  }
  // Closing flushes the compressor. out is only a complete archive after this succeeds.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::unexpected(archive_error_string(writer.get()));
  }
  return out;
}

std::string feed_document(std::string_view version, std::optional<std::string_view> notes,
                          std::string_view pub_date,
                          const std::map<std::string, FeedEntry>& platforms) {
  // ordered_json keeps insertion order, so the keys print as version, notes, pub_date, platforms.
  nlohmann::ordered_json document;
  document["version"] = version;
  // Absent notes become JSON null rather than an omitted key.
  document["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
  document["pub_date"] = pub_date;
  // Set to an explicit object so an empty map prints {} instead of null. Platform keys come out
  // sorted because std::map iterates in key order.
  auto& entries = document["platforms"] = nlohmann::ordered_json::object();
  for (const auto& [key, entry] : platforms) {
    entries[key] = {{"signature", entry.signature}, {"url", entry.url}};
  }
  return document.dump(2) + '\n';
}

std::string now_rfc3339() {
  // to_time_t drops sub-second precision, so the text has whole seconds.
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  // gmtime_r fills a caller-owned struct instead of the shared one gmtime returns.
  gmtime_r(&now, &utc);
  char text[32];
  // For a four-digit year this writes 20 characters, which fits the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

} // namespace vantorine::release
