// Making a release: the package of a bundle directory, its minisign signature
// and the feed document that announces it.
#pragma once

#include "platform/updater/minisign.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantorine::release {

// A minisign secret key (Ed25519), as minisign's secret key file holds it.
struct SecretKey {
  platform::minisign::KeyId key_id{};
  std::array<std::uint8_t, 64> secret{}; // libsodium's form: seed, then public key

  // Reads a secret key file. Encrypted keys need the password; keys made with
  // `minisign -G -W` have none.
  [[nodiscard]] static std::expected<SecretKey, std::string>
  parse(std::string_view text, std::optional<std::string_view> password = std::nullopt);
  [[nodiscard]] static bool is_encrypted(std::string_view text);

  // A new random key pair.
  [[nodiscard]] static SecretKey generate();

  [[nodiscard]] platform::minisign::PublicKey public_key() const;
  // The file texts, in the forms the minisign tool reads (the secret key
  // unencrypted, as `minisign -G -W` writes it).
  [[nodiscard]] std::string secret_key_file() const;
  [[nodiscard]] std::string public_key_file() const;

  // The base64 line of a key file as the reader takes it: the line after the
  // comment, without trailing carriage returns and blanks.
  [[nodiscard]] static std::string_view key_line(std::string_view text);
};

enum class Hashing { Prehashed, Legacy };

[[nodiscard]] platform::minisign::Signature sign(const SecretKey& key,
                                                 std::span<const std::byte> data,
                                                 std::string_view trusted_comment,
                                                 Hashing hashing = Hashing::Prehashed);

// A gzip-compressed tar archive of the directory, every entry under one
// top-level directory named after it.
[[nodiscard]] std::expected<std::vector<std::byte>, std::string>
pack(const std::filesystem::path& bundle);

struct FeedEntry {
  std::string url;
  std::string signature; // base64 of the signature file
};

// The feed document: version, notes, pub_date and one entry per platform key.
[[nodiscard]] std::string feed_document(std::string_view version,
                                        std::optional<std::string_view> notes,
                                        std::string_view pub_date,
                                        const std::map<std::string, FeedEntry>& platforms);

// Now, in RFC 3339 form (UTC, whole seconds).
[[nodiscard]] std::string now_rfc3339();

} // namespace vantorine::release
