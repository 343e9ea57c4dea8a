// The release tool's secret key file, read without a password and, when its
// key derivation is cheap enough to run here, with the password "fuzz". A key
// that reads signs what its own public key verifies, and writes back to a file
// that reads as the same key; only a file that says it is encrypted asks for
// a password.
#include "platform/updater/minisign.h"
#include "release.h"
#include "tests/fuzz/property.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace minisign = platform::minisign;
using vantorine::release::SecretKey;

namespace {

std::uint64_t le64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

// scrypt with these limits takes at most a few milliseconds and 32 MiB.
bool cheap_key_derivation(std::string_view text) {
  constexpr std::size_t opslimit_at = 6 + 32;
  const auto raw = minisign::base64_decode(SecretKey::key_line(text));
  if (!raw || raw->size() < opslimit_at + 16) {
    return true; // refused before any derivation
  }
  return le64(raw->data() + opslimit_at) <= (std::uint64_t{1} << 16) &&
         le64(raw->data() + opslimit_at + 8) <= (std::uint64_t{1} << 25);
}

void check_key(const SecretKey& key) {
  constexpr std::string_view message = "a release package";
  const auto bytes = std::as_bytes(std::span(message));
  for (const auto hashing :
       {vantorine::release::Hashing::Prehashed, vantorine::release::Hashing::Legacy}) {
    const auto signature = vantorine::release::sign(key, bytes, "version:1.0.0", hashing);
    fuzz::require(minisign::verify(key.public_key(), signature, bytes).has_value(),
                  "a key that reads signs what its public key verifies");
  }
  const auto again = SecretKey::parse(key.secret_key_file());
  fuzz::require(again && again->key_id == key.key_id && again->secret == key.secret,
                "a key writes back to a file that reads as the same key");
  const auto public_key = minisign::PublicKey::parse(key.public_key_file());
  fuzz::require(public_key && public_key->to_base64() == key.public_key().to_base64(),
                "the public key file reads as the key's public key");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  const bool encrypted = SecretKey::is_encrypted(text);
  const auto plain = SecretKey::parse(text);
  if (plain) {
    fuzz::require(!encrypted, "an encrypted key never reads without its password");
    check_key(*plain);
  } else if (plain.error() == "the secret key is encrypted and no password was given") {
    fuzz::require(encrypted, "only an encrypted key asks for a password");
  }
  if (cheap_key_derivation(text)) {
    if (const auto opened = SecretKey::parse(text, "fuzz")) {
      check_key(*opened);
    }
  }
  return 0;
}
