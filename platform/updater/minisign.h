// minisign public keys and signatures: reading the file formats and checking
// a signature with Ed25519 (https://jedisct1.github.io/minisign/).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform::minisign {

using KeyId = std::array<std::uint8_t, 8>;
using AlgorithmId = std::array<std::uint8_t, 2>;

inline constexpr AlgorithmId legacy_algorithm{'E', 'd'};    // Ed25519 over the data
inline constexpr AlgorithmId prehashed_algorithm{'E', 'D'}; // Ed25519 over BLAKE2b-512

struct PublicKey {
  AlgorithmId algorithm{};
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // The text of a public key file: an "untrusted comment: " line, then the
  // base64 key line.
  [[nodiscard]] static std::expected<PublicKey, std::string> parse(std::string_view text);
  // The key line's base64 text alone.
  [[nodiscard]] static std::expected<PublicKey, std::string> from_base64(std::string_view line);

  [[nodiscard]] std::string to_base64() const;
};

struct Signature {
  std::string untrusted_comment;
  AlgorithmId algorithm{};
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};

  // The text of a signature file: the untrusted comment, the signature line,
  // the "trusted comment: " line and the global signature line.
  [[nodiscard]] static std::expected<Signature, std::string> parse(std::string_view text);

  // The file text, in the form the minisign tool writes.
  [[nodiscard]] std::string to_text() const;
};

// The verifier's messages.
inline constexpr std::string_view invalid_encoding = "Invalid encoding in minisign data";
inline constexpr std::string_view verification_failed = "The signature verification failed";
inline constexpr std::string_view unexpected_algorithm = "Unexpected signature algorithm";
inline constexpr std::string_view different_key =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view unsupported_algorithm =
    "This signature algorithm is not supported by this implementation";

// Checks in minisign's order: algorithm, key id, the signature over the data,
// the global signature over the signature and the trusted comment.
[[nodiscard]] std::expected<void, std::string>
verify(const PublicKey& key, const Signature& signature, std::span<const std::byte> data);

using Digest = std::array<std::uint8_t, 64>;

// BLAKE2b-512 of data that arrives in pieces, for pre-hashed signatures.
class Hasher {
public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  void update(std::span<const std::byte> data);
  [[nodiscard]] Digest finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// As `verify`, for a pre-hashed signature whose data's digest is known; a
// legacy signature fails with `unexpected_algorithm`, as it needs the data.
[[nodiscard]] std::expected<void, std::string>
verify_digest(const PublicKey& key, const Signature& signature, const Digest& digest);

// Standard base64 with padding.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

} // namespace platform::minisign
