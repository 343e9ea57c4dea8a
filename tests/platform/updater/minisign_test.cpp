/*
 * Tests the minisign module: strict base64 decoding and encoding, parsing of public key and
 * signature files, and the result of verify along with the order in which it reports errors. Keys
 * and signatures come from the release library's SecretKey and sign, so each test signs fresh data
 * with a newly generated key and then reads or checks it through the minisign side. Each
 * table-driven case takes a valid text or a signed triple, applies one change and expects one
 * exact error value.
 */
#include "platform/updater/minisign.h"
#include "release.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace platform::minisign;
using vantorine::release::Hashing;
using vantorine::release::SecretKey;

struct Base64Case {
  // PrintTo makes gtest show only the row's name when it prints this parameter in failure output.
  friend void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string text;
  std::optional<std::string> decoded; // nothing: refused
};

class Base64Test : public testing::TestWithParam<Base64Case> {};

// For accepted rows the bytes are encoded again and must reproduce the input exactly, so each
// accepted row has to be the canonical encoding of its bytes.
TEST_P(Base64Test, DecodesStrictly) {
  const auto& c = GetParam();
  auto decoded = base64_decode(c.text);
  if (c.decoded) {
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, *c.decoded);
    const std::string_view text = *decoded;
    EXPECT_EQ(base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
              c.text);
  } else {
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().starts_with("invalid base64: ")) << decoded.error();
  }
}

// The refused rows cover a length that is not a multiple of four, symbols outside the standard
// alphabet (including the URL-safe ones), non-zero bits after the last byte, padding anywhere but
// the end, and trailing whitespace. The name generator turns each row name into its test name.
INSTANTIATE_TEST_SUITE_P(Table, Base64Test,
                         testing::Values(Base64Case{"Empty", "", ""},
                                         Base64Case{"OneByte", "Zg==", "f"},
                                         Base64Case{"TwoBytes", "Zm8=", "fo"},
                                         Base64Case{"ThreeBytes", "Zm9v", "foo"},
                                         Base64Case{"HighBytes", "/+/+", "\xff\xef\xfe"},
                                         Base64Case{"ShortLength", "Zg=", std::nullopt},
                                         Base64Case{"BadSymbol", "Z!==", std::nullopt},
                                         Base64Case{"UrlAlphabet", "-_-_", std::nullopt},
                                         Base64Case{"TrailingBitsSet", "Zh==", std::nullopt},
                                         Base64Case{"PaddingInside", "Zg==Zg==", std::nullopt},
                                         Base64Case{"PaddingFirst", "=Zg=", std::nullopt},
                                         Base64Case{"Whitespace", "Zm9v\n", std::nullopt}),
                         [](const auto& param_info) { return param_info.param.name; });

// This fixture is shared by the file and verify tests. gtest builds it anew for each test, so
// every test gets its own generated key and the same package bytes.
class MinisignTest : public testing::Test {
protected:
  SecretKey key = SecretKey::generate();
  std::vector<std::byte> data = updater_test::bytes_of("the package bytes");

  // Signs data with the fixture key, prehashed by default, with the trusted comment that the
  // round-trip test reads back.
  [[nodiscard]] Signature sign_data(Hashing hashing = Hashing::Prehashed,
                                    std::string_view comment = "version:1.2.3") const {
    return vantorine::release::sign(key, data, comment, hashing);
  }
};

// Both files go through their text form: the public key file comes from the secret key and the
// signature comes from to_text. verify must then accept the parsed pair.
TEST_F(MinisignTest, FilesRoundTripThroughTheirText) {
  auto public_key = PublicKey::parse(key.public_key_file());
  ASSERT_TRUE(public_key) << public_key.error();
  EXPECT_EQ(public_key->key_id, key.key_id);
  auto signature = Signature::parse(sign_data().to_text());
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(signature->trusted_comment, "version:1.2.3");
  EXPECT_EQ(signature->algorithm, prehashed_algorithm);
  EXPECT_TRUE(verify(*public_key, *signature, data));
}

// Every newline of the signature text becomes CR LF, and parse must still yield fields that
// verify.
TEST_F(MinisignTest, ReadsCarriageReturnLineEnds) {
  auto text = sign_data().to_text();
  std::string crlf;
  for (char c : text) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  auto signature = Signature::parse(crlf);
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_TRUE(verify(key.public_key(), *signature, data));
}

// One malformed-file row: change takes the valid file text and returns the altered text that will
// be parsed.
struct FileCase {
  friend void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::function<std::string(const std::string&)> change;
};

class PublicKeyFileTest : public MinisignTest, public testing::WithParamInterface<FileCase> {};

// Each changed public key file must be refused with exactly invalid_encoding, whatever its defect.
TEST_P(PublicKeyFileTest, RefusesMalformedFiles) {
  auto parsed = PublicKey::parse(GetParam().change(key.public_key_file()));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), invalid_encoding);
}

// The public key file is a comment line followed by a key line. KeyTooShort drops the final
// newline and the last four key characters, then puts the newline back. KeyNotBase64 makes '!' the
// third character of the key line. ExtraLine adds a third line.
INSTANTIATE_TEST_SUITE_P(
    Table, PublicKeyFileTest,
    testing::Values(
        FileCase{"KeyLineOnly",
                 [](const std::string& text) { return text.substr(text.find('\n') + 1); }},
        FileCase{
            "CommentWithoutPrefix",
            [](const std::string& text) { return "comment: x" + text.substr(text.find('\n')); }},
        FileCase{"KeyTooShort",
                 [](const std::string& text) { return text.substr(0, text.size() - 5) + "\n"; }},
        FileCase{"KeyNotBase64",
                 [](const std::string& text) {
                   auto s = text;
                   s[s.find('\n') + 3] = '!';
                   return s;
                 }},
        FileCase{"ExtraLine", [](const std::string& text) { return text + "more\n"; }},
        FileCase{"Empty", [](const std::string&) { return std::string(); }}),
    [](const auto& param_info) { return param_info.param.name; });

class SignatureFileTest : public MinisignTest, public testing::WithParamInterface<FileCase> {};

// The signature file has four lines: untrusted comment, signature, trusted comment and global
// signature. Every row breaks one of them and expects invalid_encoding.
TEST_P(SignatureFileTest, RefusesMalformedFiles) {
  auto parsed = Signature::parse(GetParam().change(sign_data().to_text()));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), invalid_encoding);
}

// Splits text into its newline-ended lines, replaces the line at the zero-based index and joins
// them again with a newline after each. Any text after the last newline is dropped; the inputs
// here end in a newline, so all four lines are kept.
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines[static_cast<std::size_t>(index)] = line;
  std::string out;
  for (const auto& l : lines) {
    out += l + '\n';
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignatureFileTest,
    testing::Values(
        FileCase{"ThreeLines",
                 [](const std::string& text) {
                   // size() - 2 skips the final newline, so rfind finds the newline that ends the
                   // trusted comment. The substring keeps only the first three lines, and the
                   // third loses its newline.
                   return text.substr(0, text.rfind('\n', text.size() - 2));
                 }},
        FileCase{"TrustedCommentWithoutPrefix",
                 [](const std::string& text) { return replace_line(text, 2, "version:1.2.3"); }},
        FileCase{"SignatureLineTooShort",
                 [](const std::string& text) { return replace_line(text, 1, "RUQAAAAA"); }},
        FileCase{"GlobalSignatureTooShort",
                 [](const std::string& text) { return replace_line(text, 3, "AAAA"); }},
        FileCase{"SignatureLineNotBase64",
                 [](const std::string& text) {
                   auto s = text;
                   s[s.find('\n') + 5] = '*';
                   return s;
                 }},
        FileCase{"UntrustedCommentMissing",
                 [](const std::string& text) { return replace_line(text, 0, "signature"); }}),
    [](const auto& param_info) { return param_info.param.name; });

// One verify row: change edits copies of the public key, signature or data before the check, and
// hashing picks how sign_data signs.
struct VerifyCase {
  friend void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::function<void(PublicKey&, Signature&, std::vector<std::byte>&)> change;
  std::optional<std::string_view> error; // nothing: verifies
  Hashing hashing = Hashing::Prehashed;
};

class VerifyTest : public MinisignTest, public testing::WithParamInterface<VerifyCase> {};

// Signs with the row's hashing, applies the change to copies and compares the error value exactly.
// A row therefore fails if verify reports a different check than the one expected.
TEST_P(VerifyTest, ChecksInMinisignOrder) {
  const auto& c = GetParam();
  auto public_key = key.public_key();
  auto signature = sign_data(c.hashing);
  auto bytes = data;
  c.change(public_key, signature, bytes);
  auto result = verify(public_key, signature, bytes);
  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), *c.error);
  } else {
    EXPECT_TRUE(result) << result.error();
  }
}

// A change that leaves everything as signed, for the rows that must verify.
void nothing(PublicKey&, Signature&, std::vector<std::byte>&) {}

// Rows where only one thing differs show which check catches it. A key with another id gives
// different_key, while a different key carrying the signer's id passes the id check and fails as
// verification_failed. Switching a prehashed signature to the legacy algorithm makes verify hash
// the data the other way, so that also fails.
INSTANTIATE_TEST_SUITE_P(
    Table, VerifyTest,
    testing::Values(
        VerifyCase{"Prehashed", nothing, std::nullopt},
        VerifyCase{"Legacy", nothing, std::nullopt, Hashing::Legacy},
        VerifyCase{"TamperedData", [](auto&, auto&, auto& d) { d[0] = std::byte{'T'}; },
                   verification_failed},
        VerifyCase{"TamperedDataLegacy", [](auto&, auto&, auto& d) { d.push_back(std::byte{0}); },
                   verification_failed, Hashing::Legacy},
        VerifyCase{"TrustedCommentChanged",
                   [](auto&, Signature& s, auto&) { s.trusted_comment = "version:9.9.9"; },
                   verification_failed},
        VerifyCase{"GlobalSignatureChanged",
                   [](auto&, Signature& s, auto&) { s.global_signature[0] ^= 1; },
                   verification_failed},
        VerifyCase{"AlgorithmSwitchedToLegacy",
                   [](auto&, Signature& s, auto&) { s.algorithm = legacy_algorithm; },
                   verification_failed},
        VerifyCase{"OtherKey",
                   [](PublicKey& k, auto&, auto&) { k = SecretKey::generate().public_key(); },
                   different_key},
        VerifyCase{"OtherKeyWithSameId",
                   [](PublicKey& k, auto&, auto&) {
                     const auto id = k.key_id;
                     k = SecretKey::generate().public_key();
                     k.key_id = id;
                   },
                   verification_failed},
        VerifyCase{"UnknownSignatureAlgorithm",
                   [](auto&, Signature& s, auto&) {
                     s.algorithm = {'E', 'x'};
                   },
                   unexpected_algorithm},
        VerifyCase{"UnknownKeyAlgorithm",
                   [](PublicKey& k, auto&, auto&) {
                     k.algorithm = {'E', 'D'};
                   },
                   unsupported_algorithm},
        // The algorithm is checked before the key id.
        VerifyCase{"UnknownAlgorithmAndOtherKey",
                   [](PublicKey& k, Signature& s, auto&) {
                     k = SecretKey::generate().public_key();
                     s.algorithm = {'E', 'x'};
                   },
                   unexpected_algorithm}),
    [](const auto& param_info) { return param_info.param.name; });

} // namespace
