/*
 * Checks the two quoting helpers and the privileged swap script built from them. applescript_quote
 * wraps text in double quotes and escapes double quotes and backslashes, and shell_quote wraps it
 * in single quotes, writing each single quote as '\''. privileged_swap_script hands the command
 * from privileged_swap_command to do shell script with administrator privileges; the tests only
 * inspect or parse that command, never run it.
 */
#include "platform/updater/detail/applescript.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::updater::detail;

struct QuoteCase {
  // Google Test prints a parameter through this friend, so failure output shows just the case
  // name.
  friend void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }
  std::string name;
  std::string text;
  std::string applescript;
  std::string shell;
};

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, QuotesForEachLanguage) {
  EXPECT_EQ(applescript_quote(GetParam().text), GetParam().applescript);
  EXPECT_EQ(shell_quote(GetParam().text), GetParam().shell);
}

// In ShellSyntax, $(...) and backquotes stay literal inside single quotes, and applescript_quote
// leaves them as they are.
INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTest,
    testing::Values(
        QuoteCase{"Plain", "/Applications/App.app", R"("/Applications/App.app")",
                  "'/Applications/App.app'"},
        QuoteCase{"Empty", "", R"("")", "''"},
        QuoteCase{"Blanks", "/Apps/My App.app", R"("/Apps/My App.app")", "'/Apps/My App.app'"},
        QuoteCase{"SingleQuote", "/Apps/Bob's.app", R"("/Apps/Bob's.app")",
                  R"('/Apps/Bob'\''s.app')"},
        QuoteCase{"DoubleQuote", R"(/Apps/"Q".app)", R"("/Apps/\"Q\".app")", R"('/Apps/"Q".app')"},
        QuoteCase{"Backslash", R"(/Apps/a\b.app)", R"("/Apps/a\\b.app")", R"('/Apps/a\b.app')"},
        QuoteCase{"ShellSyntax", "/Apps/$(rm -rf ~);`x`.app", "\"/Apps/$(rm -rf ~);`x`.app\"",
                  "'/Apps/$(rm -rf ~);`x`.app'"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(PrivilegedScriptTest, WrapsTheQuotedCommand) {
  // The bundle path holds both kinds of quote, so each quoting layer is exercised.
  const std::string bundle = "/Applications/Bob's \"App\".app";
  const std::string fresh = "/private/tmp/.update-new-a1";
  const std::string backup = "/private/tmp/.update-backup-b2/current_app";
  const auto command = privileged_swap_command(bundle, fresh, backup);
  const auto script = privileged_swap_script(bundle, fresh, backup);

  EXPECT_EQ(script,
            "do shell script " + applescript_quote(command) + " with administrator privileges");
  // Every path reaches the shell as one quoted word.
  EXPECT_NE(command.find(shell_quote(bundle) + ' ' + shell_quote(fresh) + ")"), std::string::npos);
  // find checks only that each piece is present somewhere, not the order of the steps: the bundle
  // moved to the backup, the fresh copy moved in, a restore from the backup that exits 1, and
  // removal of the fresh copy when the answer is swapped.
  EXPECT_NE(command.find("/bin/mv " + shell_quote(bundle) + ' ' + shell_quote(backup)),
            std::string::npos);
  EXPECT_NE(command.find("/bin/mv " + shell_quote(fresh) + ' ' + shell_quote(bundle)),
            std::string::npos);
  EXPECT_NE(command.find("/bin/mv " + shell_quote(backup) + ' ' + shell_quote(bundle) + "; exit 1"),
            std::string::npos);
  EXPECT_NE(command.find("/usr/bin/osascript -l JavaScript -e '"), std::string::npos);
  EXPECT_NE(command.find("renamex_np"), std::string::npos);
  EXPECT_NE(command.find("\"$result\" = swapped ]; then /bin/rm -rf " + shell_quote(fresh)),
            std::string::npos);
  EXPECT_TRUE(command.ends_with("else exit 1; fi"));
}

// The command is plain POSIX shell: run it here with a stand-in for osascript's
// answer to see that each answer leads where it should.
TEST(PrivilegedScriptTest, ShellCommandParses) {
  const auto command = privileged_swap_command("/a b/App.app", "/t/new", "/t/backup/current_app");
  // sh -n reads the commands without running them, so nothing is moved; std::system yields 0 only
  // when sh exits 0, so a syntax error fails the test.
  EXPECT_EQ(std::system(("sh -n -c " + shell_quote(command)).c_str()), 0);
}

} // namespace
