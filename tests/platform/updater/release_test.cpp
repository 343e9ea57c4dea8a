// The release command and the minisign tool, each checked by the other side.
#include "platform/updater/detail/feed.h"
#include "platform/updater/detail/install.h"
#include "platform/updater/updater.h"
#include "release.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using updater_test::read_text;
using updater_test::run;
using updater_test::shell;
using vantorine::release::SecretKey;

// Base64 of a whole file's text. The update's pubkey and signature fields, and the feed, carry
// minisign files in this form, as the feed test checks.
std::string base64_of(std::string_view text) {
  return platform::minisign::base64_encode(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Raw file bytes for verify_package; a missing file reads as empty.
std::vector<std::byte> read_bytes(const fs::path& path) {
  return updater_test::bytes_of(read_text(path));
}

// Each test gets its own temporary directory, which is removed afterwards.
class ReleaseTest : public testing::Test {
protected:
  updater_test::TempDir dir;

  // GTEST_SKIP in SetUp skips the whole test body, so these tests run only when the minisign tool
  // is on the PATH.
  void SetUp() override {
    if (run("command -v minisign >/dev/null") != 0) {
      GTEST_SKIP() << "the minisign tool is not installed";
    }
  }

  // A key pair made by the minisign tool, without a password.
  void minisign_keys() const {
    // The command runs from the test directory so that key.pub and key.sec land where update_for
    // and the signing commands look for them.
    ASSERT_EQ(
        run("cd " + shell(dir.path()) + " && minisign -G -W -p key.pub -s key.sec >/dev/null"), 0);
  }

  // Builds an Update as the updater receives it: the expected version, plus key.pub and the
  // signature file, each as base64 of the full file text. With require_signed_version true, the
  // rows below show that the trusted comment must name a version and that it must equal this one.
  [[nodiscard]] platform::updater::Update update_for(std::string_view version,
                                                     const fs::path& signature_file,
                                                     bool require_signed_version = true) const {
    platform::updater::Update update;
    update.version = std::string(version);
    update.pubkey = base64_of(read_text(dir.path() / "key.pub"));
    update.signature = base64_of(read_text(signature_file));
    update.require_signed_version = require_signed_version;
    return update;
  }
};

// One minisign signing row: flags are added to the signing command, and error is the expected
// prefix of the updater's message.
struct MinisignCase {
  friend void PrintTo(const MinisignCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string flags; // for minisign -S
  std::string error; // empty: verifies
};

class SignedByMinisignTest : public ReleaseTest,
                             public testing::WithParamInterface<MinisignCase> {};

// Signs a package with the minisign tool itself, using the row's flags, and checks the result with
// the updater's verify_package against version 1.2.3.
TEST_P(SignedByMinisignTest, VerifiesInTheUpdater) {
  minisign_keys();
  updater_test::write_text(dir.path() / "package.tar.gz", "package bytes");
  ASSERT_EQ(run("cd " + shell(dir.path()) + " && minisign -S -s key.sec -m package.tar.gz " +
                GetParam().flags + " >/dev/null"),
            0);
  const auto update = update_for("1.2.3", dir.path() / "package.tar.gz.minisig");
  auto verified =
      platform::updater::verify_package(update, read_bytes(dir.path() / "package.tar.gz"));
  if (GetParam().error.empty()) {
    EXPECT_TRUE(verified) << verified.error();
  } else {
    ASSERT_FALSE(verified);
    EXPECT_TRUE(verified.error().starts_with(GetParam().error)) << verified.error();
  }
}

// The prehashed row shows the version is found as a tab-separated field after other fields. The
// legacy row shows that a leading v in the signed version still matches 1.2.3. The last two show
// that a different version, or a trusted comment without a version field, is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, SignedByMinisignTest,
    testing::Values(MinisignCase{"Prehashed", "-t 'timestamp:1\tversion:1.2.3'", ""},
                    MinisignCase{"Legacy", "-l -t 'version:v1.2.3'", ""},
                    MinisignCase{"OtherVersion", "-t 'version:1.2.4'",
                                 "The update was signed for version 1.2.4 but"},
                    MinisignCase{
                        "DefaultComment", "",
                        "The update signature does not specify the version it was signed for"}),
    [](const auto& param_info) { return param_info.param.name; });

// The checked bytes differ from the signed ones only in the case of the last letter, and that
// alone must fail the signature check.
TEST_F(ReleaseTest, TamperedPackageFails) {
  minisign_keys();
  updater_test::write_text(dir.path() / "p", "package bytes");
  ASSERT_EQ(run("cd " + shell(dir.path()) +
                " && minisign -S -s key.sec -m p -t version:1.0.0 >/dev/null"),
            0);
  auto verified = platform::updater::verify_package(update_for("1.0.0", dir.path() / "p.minisig"),
                                                    updater_test::bytes_of("package byteS"));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "The signature verification failed");
}

// A valid signature says nothing about the content. install_bundle must still refuse bytes that
// are not an archive, keep the installed bundle's file unchanged and leave nothing else beside it.
TEST_F(ReleaseTest, CorruptArchiveBehindAValidSignature) {
  minisign_keys();
  updater_test::write_text(dir.path() / "p", "signed bytes that are not a gzip tar archive");
  ASSERT_EQ(run("cd " + shell(dir.path()) +
                " && minisign -S -s key.sec -m p -t version:1.0.0 >/dev/null"),
            0);
  const auto package = read_bytes(dir.path() / "p");
  ASSERT_TRUE(
      platform::updater::verify_package(update_for("1.0.0", dir.path() / "p.minisig"), package));
  const auto installed = dir.path() / "Applications/App.app";
  updater_test::write_text(installed / "Contents/Info.plist", "old");
  auto done = platform::updater::detail::install_bundle(installed, dir.path() / "p");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Unrecognized archive format");
  EXPECT_EQ(read_text(installed / "Contents/Info.plist"), "old");
  EXPECT_EQ(updater_test::names_in(installed.parent_path()), std::vector<std::string>{"App.app"});
}

// SecretKey::parse reads minisign's own secret key file and must derive the same public key that
// minisign wrote to key.pub.
TEST_F(ReleaseTest, ReadsMinisignSecretKeys) {
  minisign_keys();
  auto key = SecretKey::parse(read_text(dir.path() / "key.sec"));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->public_key().to_base64(),
            platform::minisign::PublicKey::parse(read_text(dir.path() / "key.pub"))->to_base64());

  // An encrypted key, with its password and with a wrong one.
  ASSERT_EQ(run("cd " + shell(dir.path()) +
                " && printf 'pw\\npw\\n' | minisign -G -p enc.pub -s enc.sec >/dev/null 2>&1"),
            0);
  // enc.sec comes from the minisign call above, which printf fed the password pw twice, once for
  // the prompt and once for confirmation.
  const auto encrypted = read_text(dir.path() / "enc.sec");
  EXPECT_TRUE(SecretKey::is_encrypted(encrypted));
  auto opened = SecretKey::parse(encrypted, "pw");
  ASSERT_TRUE(opened) << opened.error();
  // Both texts are compared from their first newline on, which skips the untrusted comment line,
  // so only the key line has to match.
  EXPECT_EQ(opened->public_key_file().substr(opened->public_key_file().find('\n')),
            read_text(dir.path() / "enc.pub").substr(read_text(dir.path() / "enc.pub").find('\n')));
  EXPECT_EQ(SecretKey::parse(encrypted, "wrong").error(), "wrong password for the secret key");
  EXPECT_EQ(SecretKey::parse(encrypted).error(),
            "the secret key is encrypted and no password was given");
  // A key line far too short to hold a key is refused.
  EXPECT_FALSE(SecretKey::parse("untrusted comment: x\nAAAA\n"));
}

// Found by fuzzing: a key file whose public half is not the seed's own read
// as a key, and every signature it made failed in the updater.
TEST(SecretKeyFile, RefusesAKeyWhosePublicHalfIsNotItsOwn) {
  // Damages one byte of the public half inside an otherwise valid secret key file and expects
  // parse to refuse it.
  const auto key = SecretKey::generate();
  const auto text = key.secret_key_file();
  const auto newline = text.find('\n');
  // The key file is a comment line and one base64 line that ends in a newline; the substring takes
  // that line without its newline.
  auto raw = platform::minisign::base64_decode(text.substr(newline + 1, text.size() - newline - 2));
  ASSERT_TRUE(raw);
  // The unencrypted key decodes to 158 bytes, and the offset used below assumes that layout.
  ASSERT_EQ(raw->size(), 158u);
  // True when a signature made by signer verifies under signer's own public key.
  const auto signs = [](const SecretKey& signer) {
    const auto data = updater_test::bytes_of("package");
    return platform::minisign::verify(signer.public_key(),
                                      vantorine::release::sign(signer, data, "version:1.0.0"), data)
        .has_value();
  };
  const auto good = SecretKey::parse(text);
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(signs(*good));

  // The public half is the last 32 of the 64 secret bytes, which begin at 62.
  (*raw)[100] = static_cast<char>((*raw)[100] ^ 1);
  // The damaged bytes are encoded again and placed under the original comment line.
  const auto damaged =
      SecretKey::parse(text.substr(0, newline + 1) +
                       platform::minisign::base64_encode(
                           {reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()}) +
                       "\n");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "the secret key is damaged: its public half does not match it");
}

// Runs the release command on a small bundle that holds an executable and a relative symlink. Its
// output is then checked by the minisign tool, the feed reader, and the updater's verify and
// install.
TEST_F(ReleaseTest, CommandWritesWhatMinisignAndTheUpdaterAccept) {
  minisign_keys();
  const auto source = dir.path() / "src/My App.app";
  updater_test::write_text(source / "Contents/Info.plist", "new");
  updater_test::write_text(source / "Contents/MacOS/run", "#!/bin/sh\n");
  fs::permissions(source / "Contents/MacOS/run", fs::perms(0755));
  fs::create_symlink("MacOS/run", source / "Contents/current");

  // VANTORINE_RELEASE_COMMAND holds the release command's path. The version is given with a
  // leading v, and two platform keys are listed.
  ASSERT_EQ(run(shell(VANTORINE_RELEASE_COMMAND) + " --bundle " + shell(source) +
                " --version v2.0.0-rc.1 --secret-key " + shell(dir.path() / "key.sec") +
                " --base-url https://releases.example/desktop/ --platform darwin-x86_64-app"
                " --platform darwin-aarch64-app --notes 'Fixes.' --out " +
                shell(dir.path() / "out") + " >/dev/null"),
            0);
  // The package and signature names come from the bundle directory's name, space included.
  const auto package_path = dir.path() / "out/My App.app.tar.gz";
  const auto signature_path = dir.path() / "out/My App.app.tar.gz.sig";

  // minisign accepts the signature, and the trusted comment names the version.
  ASSERT_EQ(run("minisign -V -q -p " + shell(dir.path() / "key.pub") + " -x " +
                shell(signature_path) + " -m " + shell(package_path)),
            0);
  // The trusted comment holds the version without its leading v, as a tab-separated field that
  // ends the line.
  EXPECT_NE(read_text(signature_path).find("\tversion:2.0.0-rc.1\n"), std::string::npos);

  // The feed reads as a feed document and carries the signature file's text.
  const auto feed_text = read_text(dir.path() / "out/latest.json");
  auto release = platform::updater::detail::read_feed(feed_text);
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(release->version.to_string(), "2.0.0-rc.1");
  EXPECT_EQ(release->notes, "Fixes.");
  ASSERT_TRUE(release->platforms);
  ASSERT_EQ(release->platforms->size(), 2u);
  const auto& entry = release->platforms->at("darwin-x86_64-app");
  // The package name is appended to the base URL with its space percent-encoded.
  EXPECT_EQ(entry.url.serialize(), "https://releases.example/desktop/My%20App.app.tar.gz");
  EXPECT_EQ(entry.signature, base64_of(read_text(signature_path)));

  // The updater verifies and installs the package under the installed name.
  auto update = update_for("2.0.0-rc.1", signature_path);
  // The updater checks the feed's copy of the signature rather than the file's.
  update.signature = entry.signature;
  const auto package = read_bytes(package_path);
  ASSERT_TRUE(platform::updater::verify_package(update, package));
  // The package installs over a bundle with a different name. It replaces that bundle's content
  // while keeping mode 0755 on the executable and the symlink's target.
  const auto installed = dir.path() / "Applications/Installed.app";
  updater_test::write_text(installed / "Contents/Info.plist", "old");
  // The file-based check must agree with the in-memory one before installing.
  ASSERT_TRUE(platform::updater::verify_package_file(update, package_path));
  auto done = platform::updater::detail::install_bundle(installed, package_path);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(installed / "Contents/Info.plist"), "new");
  EXPECT_EQ(fs::status(installed / "Contents/MacOS/run").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(installed / "Contents/current"), "MacOS/run");
}

// Expects exit status 1 for the version 1.0 and for a bundle that does not exist, exit status 2
// when --bundle is absent, and no output directory in any of these cases.
TEST_F(ReleaseTest, CommandRefusesBadInput) {
  minisign_keys();
  fs::create_directories(dir.path() / "b.app");
  const auto base = shell(VANTORINE_RELEASE_COMMAND) + " --secret-key " +
                    shell(dir.path() / "key.sec") + " --base-url https://h --platform k --out " +
                    shell(dir.path() / "out") + " 2>/dev/null";
  EXPECT_EQ(run(base + " --bundle " + shell(dir.path() / "b.app") + " --version 1.0"), 1);
  EXPECT_EQ(run(base + " --bundle " + shell(dir.path() / "missing.app") + " --version 1.0.0"), 1);
  EXPECT_EQ(run(base + " --version 1.0.0"), 2);
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

} // namespace
