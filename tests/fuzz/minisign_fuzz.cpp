// Reads arbitrary bytes as a minisign public key file, a signature file and
// base64. Whatever reads must write back to a text that reads the same, and
// verifying must never crash.
#include "platform/updater/minisign.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace minisign = platform::minisign;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto decoded = minisign::base64_decode(input)) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(decoded->data());
    if (minisign::base64_encode({bytes, decoded->size()}) != input) {
      std::abort();
    }
  }

  auto key = minisign::PublicKey::parse(input);
  if (key) {
    auto again = minisign::PublicKey::from_base64(key->to_base64());
    if (!again || again->key != key->key || again->key_id != key->key_id ||
        again->algorithm != key->algorithm) {
      std::abort();
    }
  }

  auto signature = minisign::Signature::parse(input);
  if (signature) {
    auto again = minisign::Signature::parse(signature->to_text());
    if (!again || again->signature != signature->signature ||
        again->trusted_comment != signature->trusted_comment ||
        again->global_signature != signature->global_signature ||
        again->key_id != signature->key_id || again->algorithm != signature->algorithm) {
      std::abort();
    }
    // A key made from the signature's own id reaches every check.
    minisign::PublicKey own;
    own.algorithm = minisign::legacy_algorithm;
    own.key_id = signature->key_id;
    const auto bytes = std::as_bytes(std::span(input));
    if (minisign::verify(own, *signature, bytes)) {
      std::abort(); // an all-zero key never verifies
    }
    if (key) {
      (void)minisign::verify(*key, *signature, bytes);
    }
  }
  return 0;
}
