// The privileged move's AppleScript text. Portable: it only builds strings.
#include "platform/updater/detail/applescript.h"

namespace platform::updater::detail {
namespace {

// Swaps two paths with renamex_np and RENAME_SWAP (2), printing the outcome.
constexpr std::string_view swap_program =
    "ObjC.bindFunction(\"renamex_np\", [\"int\", [\"char *\", \"char *\", \"unsigned int\"]]); "
    "function run(argv) { return $.renamex_np(argv[0], argv[1], 2) === 0 ? \"swapped\" : "
    "\"failed\"; }";

} // namespace

// Each backslash and double quote gets a backslash before it, so a"b becomes "a\"b".
std::string applescript_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

// Nothing is special inside single quotes, so a quote closes the word, is escaped and reopens it:
// it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// osascript prints swapped or failed. After a swap, the new bundle's path holds the old bundle,
// which is then removed. On failed, the installed bundle moves to the backup and the new one moves
// in; if that move fails, the backup is put back. Any other output exits 1.
std::string privileged_swap_command(const std::filesystem::path& bundle,
                                    const std::filesystem::path& new_bundle,
                                    const std::filesystem::path& backup) {
  const auto installed = shell_quote(bundle.string());
  const auto fresh = shell_quote(new_bundle.string());
  const auto kept = shell_quote(backup.string());
  return "result=$(/usr/bin/osascript -l JavaScript -e " + shell_quote(swap_program) + ' ' +
         installed + ' ' + fresh + ") || exit 1; " +
         "if [ \"$result\" = swapped ]; then /bin/rm -rf " + fresh + "; " +
         "elif [ \"$result\" = failed ]; then /bin/mv " + installed + ' ' + kept +
         " || exit 1; if ! /bin/mv " + fresh + ' ' + installed + "; then /bin/mv " + kept + ' ' +
         installed + "; exit 1; fi; /bin/rm -rf " + kept + "; " + "else exit 1; fi";
}

std::string privileged_swap_script(const std::filesystem::path& bundle,
                                   const std::filesystem::path& new_bundle,
                                   const std::filesystem::path& backup) {
  // The command is already shell-quoted and is quoted again as a whole for AppleScript.
  return "do shell script " +
         applescript_quote(privileged_swap_command(bundle, new_bundle, backup)) +
         " with administrator privileges";
}

} // namespace platform::updater::detail
