// The signed-version check of a package's trusted comment, through the
// package check: the input is the version the feed announced, a newline, and
// the trusted comment, which the target signs with a key of its own. With the
// signature good, a package passes only when the comment's first "version:"
// field names the announced version; with the field required, a comment
// without one never passes; a signature file that cannot be read never
// passes at all.
#include "platform/text/utf8.h"
#include "platform/updater/minisign.h"
#include "platform/updater/updater.h"
#include "release.h"
#include "tests/fuzz/property.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace minisign = platform::minisign;
namespace semver = platform::semver;
namespace updater = platform::updater;

namespace {

std::string base64(std::string_view text) {
  return minisign::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The value of the first tab-separated field that begins with "version:".
std::optional<std::string_view> signed_field(std::string_view comment) {
  while (true) {
    const auto tab = comment.find('\t');
    if (const auto field = comment.substr(0, tab); field.starts_with("version:")) {
      return field.substr(8);
    }
    if (tab == std::string_view::npos) {
      return std::nullopt;
    }
    comment.remove_prefix(tab + 1);
  }
}

std::string_view without_vs(std::string_view text) {
  return text.substr(std::min(text.find_first_not_of('v'), text.size()));
}

// The same release: equal versions, or the same text where either is no
// version at all.
bool same_release(std::string_view signed_text, std::string_view announced) {
  const auto a = semver::Version::parse(without_vs(signed_text));
  const auto b = semver::Version::parse(without_vs(announced));
  return a && b ? *a == *b : without_vs(signed_text) == without_vs(announced);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = vantorine::release::SecretKey::generate();
  static const std::string pubkey = base64(key.public_key_file());
  constexpr std::string_view package_text = "package";
  const auto package = std::as_bytes(std::span(package_text));

  const auto field = fuzz::fields(fuzz::text(data, size), '\n', 2);
  const auto announced = field[0];
  const auto comment = field[1];

  const auto signature = vantorine::release::sign(key, package, comment);
  const std::string signature_text = signature.to_text();
  const auto read_back = minisign::Signature::parse(signature_text);
  const bool readable =
      platform::text::is_utf8(signature_text) && read_back && read_back->trusted_comment == comment;

  updater::Update update;
  update.version = std::string(announced);
  update.pubkey = pubkey;
  update.signature = base64(signature_text);
  update.require_signed_version = false;
  const bool passes = updater::verify_package(update, package).has_value();
  update.require_signed_version = true;
  const bool passes_required = updater::verify_package(update, package).has_value();

  if (!readable) {
    fuzz::require(!passes && !passes_required, "an unreadable signature never passes");
    return 0;
  }
  fuzz::require(!passes_required || passes, "what passes with the version required passes too");
  const auto signed_text = signed_field(comment);
  if (!signed_text) {
    fuzz::require(passes, "a comment without a version passes when none is required");
    fuzz::require(!passes_required, "a comment without a version fails when one is required");
    return 0;
  }
  fuzz::require(passes == same_release(*signed_text, announced),
                "a signed version passes exactly for the announced release");
  fuzz::require(passes == passes_required, "a named version decides alone");
  if (*signed_text == announced) {
    fuzz::require(passes, "the announced version itself passes");
  }
  // Another package under the same signature never passes.
  constexpr std::string_view other_text = "packagf";
  fuzz::require(!updater::verify_package(update, std::as_bytes(std::span(other_text))),
                "the signature holds for its package only");
  return 0;
}
