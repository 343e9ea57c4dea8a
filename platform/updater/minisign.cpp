// minisign file formats and verification. Depends on libsodium for Ed25519
// and BLAKE2b-512.
#include "platform/updater/minisign.h"

#include "platform/sodium/sodium.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform::minisign {
namespace {

// Prefixes of the first and third lines of a signature file; the first also starts a public key
// file. Only the text after them is kept.
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// Standard base64 alphabet, indexed by a 6-bit value; decode_symbol is its inverse.
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Index of c in the alphabet, or -1 for any other character, '=' and whitespace included.
int decode_symbol(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Splits the text into lines, dropping a carriage return before each line
// feed and trailing blanks, as minisign does when it reads its files.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // "abc \r" becomes "abc". Blank lines in the middle are kept, so they still count toward the
    // line totals that parse checks.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  // Blank lines at the end (a final newline) carry nothing.
  while (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  return lines;
}

// Decodes a base64 line that must hold exactly N bytes; a decoding error and a wrong length give
// the same invalid_encoding message, dropping base64_decode's detail.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_exact(std::string_view line) {
  auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != N) {
    return std::unexpected(std::string(invalid_encoding));
  }
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

} // namespace

// Padded base64 of any byte count, 4*ceil(n/3) characters long: 1 byte gives two symbols and "==",
// 2 bytes give three symbols and "=", no bytes give "".
std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes packs into 24 bits and yields four 6-bit symbols, high bits
  // first.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const auto rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict padded base64: a length divisible by four, '=' only in the last two places of the last
// group, no symbol after a '=', and no set bits under the padding. Empty text gives an empty
// string.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected("invalid base64: length " + std::to_string(text.size()) +
                           " is not a multiple of 4");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding counts only in the final group; "QQ==QQ==" fails at offset 2.
      if (c == '=' && last && j >= 2) {
        ++padding;
        values[j] = 0;
        continue;
      }
      // After a '=', any character, even a valid symbol, is refused: "QQ=Q" fails at offset 3.
      values[j] = padding > 0 ? -1 : decode_symbol(c);
      if (values[j] < 0) {
        return std::unexpected("invalid base64: unexpected character at offset " +
                               std::to_string(i + j));
      }
    }
    // Four 6-bit symbols make 24 bits, from which up to three bytes are taken, top first.
    const std::uint32_t v = (std::uint32_t(values[0]) << 18) | (std::uint32_t(values[1]) << 12) |
                            (std::uint32_t(values[2]) << 6) | std::uint32_t(values[3]);
    // The bits below the last symbol must be zero, or two texts would decode to
    // the same bytes.
    if ((padding == 1 && (v & 0xff) != 0) || (padding == 2 && (v & 0xffff) != 0)) {
      // "QQ==" decodes to the single byte 0x41, while "QR==" leaves a set bit in the low 16 and is
      // refused at offset 1.
      return std::unexpected("invalid base64: trailing bits set at offset " +
                             std::to_string(i + 3 - std::size_t(padding)));
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (padding < 2) {
      out += static_cast<char>((v >> 8) & 0xff);
    }
    if (padding < 1) {
      out += static_cast<char>(v & 0xff);
    }
  }
  return out;
}

// 42 raw bytes: 2 algorithm, 8 key id, 32 Ed25519 key, in that order; to_base64 writes the same
// layout back.
std::expected<PublicKey, std::string> PublicKey::from_base64(std::string_view line) {
  auto raw = decode_exact<42>(line);
  if (!raw) {
    return std::unexpected(raw.error());
  }
  PublicKey key;
  std::memcpy(key.algorithm.data(), raw->data(), 2);
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// A key file must be exactly two lines after trimming: an untrusted comment, then the base64 key.
// The comment text is not kept.
std::expected<PublicKey, std::string> PublicKey::parse(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
    return std::unexpected(std::string(invalid_encoding));
  }
  return from_base64(lines[1]);
}

std::string PublicKey::to_base64() const {
  std::array<std::uint8_t, 42> raw{};
  std::memcpy(raw.data(), algorithm.data(), 2);
  std::memcpy(raw.data() + 2, key_id.data(), 8);
  std::memcpy(raw.data() + 10, key.data(), 32);
  return base64_encode(raw);
}

// Exactly four lines: untrusted comment, 74 base64 bytes (2 algorithm, 8 key id, 64 signature),
// trusted comment, then the 64-byte global signature. Both comments are kept without their
// prefixes.
std::expected<Signature, std::string> Signature::parse(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix)) {
    return std::unexpected(std::string(invalid_encoding));
  }
  auto raw = decode_exact<74>(lines[1]);
  if (!raw) {
    return std::unexpected(raw.error());
  }
  auto global = decode_exact<64>(lines[3]);
  if (!global) {
    return std::unexpected(global.error());
  }
  Signature signature;
  signature.untrusted_comment = std::string(lines[0].substr(untrusted_prefix.size()));
  std::memcpy(signature.algorithm.data(), raw->data(), 2);
  std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
  std::memcpy(signature.signature.data(), raw->data() + 10, 64);
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  signature.global_signature = *global;
  return signature;
}

// Writes the lines in the order parse reads them; lines_of drops the final newline again, so
// parse(to_text()) gives back the same fields.
std::string Signature::to_text() const {
  std::array<std::uint8_t, 74> raw{};
  std::memcpy(raw.data(), algorithm.data(), 2);
  std::memcpy(raw.data() + 2, key_id.data(), 8);
  std::memcpy(raw.data() + 10, signature.data(), 64);
  std::string text(untrusted_prefix);
  text += untrusted_comment + '\n' + base64_encode(raw) + '\n';
  text += trusted_prefix;
  text += trusted_comment + '\n' + base64_encode(global_signature) + '\n';
  return text;
}

namespace {

// Algorithm, then key id.
std::expected<void, std::string> check_algorithms(const PublicKey& key,
                                                  const Signature& signature) {
  // The key must use legacy_algorithm while a signature may use either form; the key ids must then
  // match, so a signature by another key is reported as different_key before any cryptography
  // runs.
  if (key.algorithm != legacy_algorithm) {
    return std::unexpected(std::string(unsupported_algorithm));
  }
  if (signature.algorithm != prehashed_algorithm && signature.algorithm != legacy_algorithm) {
    return std::unexpected(std::string(unexpected_algorithm));
  }
  if (key.key_id != signature.key_id) {
    return std::unexpected(std::string(different_key));
  }
  return {};
}

// The signature over the data (or its digest), then the global signature.
std::expected<void, std::string> check_signatures(const PublicKey& key, const Signature& signature,
                                                  const unsigned char* signed_bytes,
                                                  std::size_t size) {
  // The Ed25519 detached check returns 0 only when the 64-byte signature matches these bytes under
  // the key.
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes, size, key.key.data()) !=
      0) {
    return std::unexpected(std::string(verification_failed));
  }
  // The global signature covers the data signature followed by the trusted comment's bytes, so an
  // edited trusted comment fails here even when the data signature holds; the untrusted comment is
  // covered by neither.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string(verification_failed));
  }
  return {};
}

} // namespace

// Keeps libsodium's state type out of the header; Hasher owns it through state_.
struct Hasher::State {
  crypto_generichash_state state;
};

// sodium::start() runs before the state is set up; the output length is Digest's size and no key
// is used.
Hasher::Hasher() : state_(std::make_unique<State>()) {
  sodium::start();
  crypto_generichash_init(&state_->state, nullptr, 0, std::tuple_size_v<Digest>);
}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
// Moves transfer state_, leaving the moved-from Hasher without a state.
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const std::byte> data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // libsodium takes lengths as unsigned long long; pieces keep them small.
  constexpr std::size_t chunk = std::size_t{1} << 30;
  // 2.5 GiB is fed as 1 GiB, 1 GiB and 0.5 GiB; empty data makes no call.
  for (std::size_t offset = 0; offset < data.size(); offset += chunk) {
    crypto_generichash_update(&state_->state, bytes + offset,
                              std::min(chunk, data.size() - offset));
  }
}

// The digest of everything passed to update so far.
Digest Hasher::finish() {
  Digest digest{};
  crypto_generichash_final(&state_->state, digest.data(), digest.size());
  return digest;
}

// For callers that hashed the data with Hasher: only prehashed signatures are accepted, because a
// legacy signature covers the raw data rather than its digest.
std::expected<void, std::string> verify_digest(const PublicKey& key, const Signature& signature,
                                               const Digest& digest) {
  sodium::start();
  if (auto checked = check_algorithms(key, signature); !checked) {
    return checked;
  }
  if (signature.algorithm != prehashed_algorithm) {
    return std::unexpected(std::string(unexpected_algorithm));
  }
  return check_signatures(key, signature, digest.data(), digest.size());
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::byte> data) {
  sodium::start();
  if (auto checked = check_algorithms(key, signature); !checked) {
    return checked;
  }
  // Prehashed: the signature covers the BLAKE2b digest, so the data is hashed and handed to
  // verify_digest, which repeats the algorithm checks.
  if (signature.algorithm == prehashed_algorithm) {
    // Streamed over the caller's buffer: the package is never copied.
    Hasher hasher;
    hasher.update(data);
    return verify_digest(key, signature, hasher.finish());
  }
  // Legacy: the signature covers the data bytes themselves.
  return check_signatures(key, signature, reinterpret_cast<const unsigned char*>(data.data()),
                          data.size());
}

} // namespace platform::minisign
