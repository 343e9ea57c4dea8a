/*
 * Tests the command channel's pure parts without opening a window. read_call splits a request text
 * into an id, a command name and JSON arguments, and tells which id a failure can still be
 * answered with. answer_text turns an id and an Answer into the JSON text sent back.
 * parse_page_json refuses text nested past max_json_depth, and check_arguments matches arguments
 * against a CommandSignature. CommandChannel::create rejects bad declarations, and add_capability
 * accepts only the permissions derived from them. A Responder delivers at most one Answer, and
 * rejects when it is dropped or replaced.
 */
#include "platform/webview/command.h"
#include "platform/webview/command_channel.h"
#include "platform/webview/detail/call_message.h"

#include <gtest/gtest.h>

#include <optional>

namespace platform::webview {
namespace {

// One request text and what read_call must make of it. The case name is also the gtest parameter
// name, so it must be a valid identifier and unique within the suite.
struct CallCase {
  std::string name;
  std::string message;
  std::string error;                // empty: read
  std::optional<detail::CallId> id; // the id the answer carries
  std::string arguments{};          // the arguments read, as JSON text
};

// Lets gtest print a case by its name instead of dumping its bytes, which matters for the TooLarge
// case with its megabyte of text.
void PrintTo(const CallCase& c, std::ostream* out) {
  *out << c.name;
}

class ReadCall : public testing::TestWithParam<CallCase> {};

// The message has three lines: the id, the command as a JSON string, and the arguments. An error
// found after the id line is reported with that id, so the page can still match the rejection to
// its call. An error in the id line itself leaves the id empty.
TEST_P(ReadCall, ReadsTheIdFirstSoThatEveryCallIsAnswered) {
  const auto& c = GetParam();
  auto call = detail::read_call(c.message);
  if (!c.error.empty()) {
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().error, c.error);
    EXPECT_EQ(call.error().id, c.id);
    return;
  }
  // On an unexpected failure the error text is streamed, naming the check that refused the
  // message.
  ASSERT_TRUE(call) << call.error().error;
  EXPECT_EQ(call->id, c.id);
  EXPECT_EQ(call->command, "echo");
  // Compared as parsed JSON, so spacing and key order in the expected text do not matter.
  EXPECT_EQ(call->arguments, nlohmann::json::parse(c.arguments));
}

// Wraps the arguments with the id 7 and the command echo. For example, call_text("{}") gives 7,
// "echo" and {} on three lines.
std::string call_text(std::string_view arguments) {
  return "7\n\"echo\"\n" + std::string(arguments);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ReadCall,
    testing::Values(
        CallCase{"NoArguments", call_text("{}"), "", 7, "{}"},
        CallCase{"Arguments", call_text(R"({"text": "hi"})"), "", 7, R"({"text": "hi"})"},
        CallCase{"NullArguments", call_text("null"), "", 7, "{}"},
        CallCase{"EscapedCommand", "7\n\"\\u0065cho\"\n{}", "", 7, "{}"},
        CallCase{"LoneSurrogateBecomesReplacement", call_text(R"({"text": "a\ud83d"})"), "", 7,
                 R"({"text": "a\ufffd"})"},
        CallCase{"LoneLowSurrogate", call_text(R"({"text": "\udc00b"})"), "", 7,
                 R"({"text": "\ufffdb"})"},
        CallCase{"PairStays", call_text(R"({"text": "\ud83d\ude00"})"), "", 7,
                 R"({"text": "\ud83d\ude00"})"},
        CallCase{"EscapedBackslashBeforeU", call_text(R"({"text": "\\ud83d"})"), "", 7,
                 R"({"text": "\\ud83d"})"},
        CallCase{"NoId", "\"echo\"\n{}", "the request could not be read: it names no call",
                 std::nullopt},
        CallCase{"IdNotANumber", "x\n\"echo\"\n{}",
                 "the request could not be read: it names no call", std::nullopt},
        CallCase{"IdTooLong", std::string(17, '9') + "\n\"echo\"\n{}",
                 "the request could not be read: it names no call", std::nullopt},
        CallCase{"NoArgumentsLine", "7\n\"echo\"",
                 "the request could not be read: it has no arguments", 7},
        CallCase{"CommandNotAString", "7\n5\n{}",
                 "the request could not be read: its command is not a name", 7},
        CallCase{"CommandTooLong", "7\n\"" + std::string(200, 'a') + "\"\n{}",
                 "the request could not be read: its command is not a name", 7},
        CallCase{"ArgumentsNotJson", call_text("{"),
                 "the request could not be read: its arguments are not readable: it is not JSON",
                 7},
        CallCase{"ArgumentsTooDeep", call_text("[" + std::string(200, '[') + std::string(201, ']')),
                 "the request could not be read: its arguments are not readable: it nests deeper "
                 "than 128 levels",
                 7},
        CallCase{"ArgumentsNotAnObject", call_text("[1]"),
                 "the arguments of echo must be an object, not an array", 7},
        CallCase{"TooLarge", call_text(R"({"text": ")" + std::string(1 << 20, 'x') + "\"}"),
                 "the request is larger than 1 MiB", 7}),
    [](const auto& param_info) { return param_info.param.name; });

// answer_text writes keys in alphabetical order (error, id, ok; or id, ok, value), and the compact
// expected texts depend on that. A missing id is written as null. The byte 0xff in the error is
// not valid UTF-8, and it is replaced so the answer stays valid JSON text.
TEST(AnswerText, CarriesTheIdAndTheOutcome) {
  EXPECT_EQ(detail::answer_text(3, Answer(nlohmann::json{{"a", 1}})),
            R"({"id":3,"ok":true,"value":{"a":1}})");
  EXPECT_EQ(detail::answer_text(std::nullopt, Answer(std::unexpected("no \xff"))),
            "{\"error\":\"no \xEF\xBF\xBD\",\"id\":null,\"ok\":false}");
}

// Builds JSON of exactly depth nested arrays; for example, nested(2) is [[]].
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

struct PageJsonCase {
  std::string name;
  std::string text;
  std::string error; // empty: parsed
};

void PrintTo(const PageJsonCase& c, std::ostream* out) {
  *out << c.name;
}

class PageJson : public testing::TestWithParam<PageJsonCase> {};

// A text deeper than max_json_depth is refused before it is parsed. The depth count skips brackets
// inside strings, including brackets that follow an escaped quote.
TEST_P(PageJson, IsParsedOnlyWhenShallowEnough) {
  const auto& c = GetParam();
  auto parsed = detail::parse_page_json(c.text);
  if (c.error.empty()) {
    EXPECT_TRUE(parsed) << parsed.error();
  } else {
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// nested(max_json_depth) is 128 levels and passes. One more level fails with the same text as the
// million-level case.
INSTANTIATE_TEST_SUITE_P(
    Texts, PageJson,
    testing::Values(PageJsonCase{"Shallow", R"({"list": [1, [2]]})", ""},
                    PageJsonCase{"AtTheLimit", nested(detail::max_json_depth), ""},
                    PageJsonCase{"OneTooDeep", nested(detail::max_json_depth + 1),
                                 "it nests deeper than 128 levels"},
                    // Deep enough to overflow the stack if it were parsed.
                    PageJsonCase{"FarTooDeep", nested(1'000'000),
                                 "it nests deeper than 128 levels"},
                    PageJsonCase{"BracketsInAString", "[\"" + std::string(1000, '[') + "\"]", ""},
                    PageJsonCase{"EscapedQuoteInAString", R"(["\"[[[", "]"])", ""},
                    PageJsonCase{"NotJson", "{", "it is not JSON"}),
    [](const auto& param_info) { return param_info.param.name; });

struct ArgumentCase {
  std::string name;
  std::string arguments;
  std::string error; // empty: accepted
};

void PrintTo(const ArgumentCase& c, std::ostream* out) {
  *out << c.name;
}

class Arguments : public testing::TestWithParam<ArgumentCase> {};

// The signature has one required string, one optional number and one optional value of any type.
// Only declared names are checked, so unknown keys go through.
TEST_P(Arguments, AreCheckedAgainstTheCommand) {
  const CommandSignature open{"open",
                              {{"path", ArgumentType::String, Presence::Required},
                               {"count", ArgumentType::Number, Presence::Optional},
                               {"anything", ArgumentType::Any, Presence::Optional}}};
  const auto& c = GetParam();
  // check_arguments reports a problem as text naming the command, the argument and the JSON type
  // it found.
  auto checked = check_arguments(open, nlohmann::json::parse(c.arguments));
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

// Null counts as absent for an optional argument (OptionalNull passes) but as a wrong type for a
// required one (RequiredNull fails with "not null"). A missing required argument gets its own
// message.
INSTANTIATE_TEST_SUITE_P(
    Calls, Arguments,
    testing::Values(
        ArgumentCase{"Required", R"({"path": "/a"})", ""},
        ArgumentCase{"AllGiven", R"({"path": "/a", "count": 2, "anything": [null]})", ""},
        ArgumentCase{"OptionalNull", R"({"path": "/a", "count": null})", ""},
        ArgumentCase{"ExtraArgumentsPassUnchecked", R"({"path": "/a", "more": true})", ""},
        ArgumentCase{"Missing", R"({})", "command open needs the argument path"},
        ArgumentCase{"RequiredNull", R"({"path": null})",
                     "command open needs path as a string, not null"},
        ArgumentCase{"NumberForText", R"({"path": 5})",
                     "command open needs path as a string, not a number"},
        ArgumentCase{"ObjectForText", R"({"path": {}})",
                     "command open needs path as a string, not an object"},
        ArgumentCase{"TextForNumber", R"({"path": "/a", "count": "2"})",
                     "command open needs count as a number, not a string"}),
    [](const auto& param_info) { return param_info.param.name; });

struct TableCase {
  std::string name;
  std::vector<CommandSignature> commands;
  std::string error;
};

void PrintTo(const TableCase& c, std::ostream* out) {
  *out << c.name;
}

class CommandTable : public testing::TestWithParam<TableCase> {};

// The second argument is empty, so each case must fail on its command list alone.
TEST_P(CommandTable, RejectsInconsistentDeclarations) {
  const auto& c = GetParam();
  auto channel = CommandChannel::create(c.commands, {});
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error(), c.error);
}

// The prefix channel: is reserved for the channel's own commands, so an app command may not use
// it. The full name is echoed in the error.
INSTANTIATE_TEST_SUITE_P(
    Declarations, CommandTable,
    testing::Values(
        TableCase{"UnnamedCommand", {{"", {}}}, "a command needs a name"},
        TableCase{"ChannelCommand",
                  {{"channel:window:start_drag", {}}},
                  "command names beginning \"channel:\" are the channel's: "
                  "channel:window:start_drag"},
        TableCase{"TwiceDeclared", {{"echo", {}}, {"echo", {}}}, "command echo is declared twice"}),
    [](const auto& param_info) { return param_info.param.name; });

// Underscores become hyphens and the prefix allow- or deny- is added; for example, app_open_window
// gives allow-app-open-window.
TEST(CommandPermissions, NameTheCommandWithHyphens) {
  EXPECT_EQ(allow_permission("app_open_window"), "allow-app-open-window");
  EXPECT_EQ(deny_permission("app_open_window"), "deny-app-open-window");
}

// Each declared command comes with its two permissions, and the channel's own
// window commands with theirs; nothing else can be granted.
TEST(CommandPermissions, AreDerivedFromTheDeclaredCommands) {
  // The one declared command, app_echo, yields allow-app-echo and deny-app-echo.
  auto channel = CommandChannel::create({{"app_echo", {}}}, {});
  ASSERT_TRUE(channel) << channel.error();
  // Each permission is granted in a capability of its own, named after it, for every window ("*").
  // Each must be accepted, including the channel's start-drag and toggle-maximize pairs.
  for (const auto& permission :
       {"allow-app-echo", "deny-app-echo", allow_start_drag.data(), deny_start_drag.data(),
        allow_toggle_maximize.data(), deny_toggle_maximize.data()}) {
    SCOPED_TRACE(permission);
    EXPECT_TRUE(
        (*channel)->add_capability({permission, BuiltinPages::Included, {}, {"*"}, {permission}}));
  }
  // A well-formed name for an undeclared command is refused, and the error names the capability.
  const auto unknown =
      (*channel)->add_capability({"x", BuiltinPages::Included, {}, {"*"}, {"allow-app-other"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "capability x names the unknown permission allow-app-other");
}

// A responder whose answers are kept.
struct Answers {
  // Every Answer delivered, in order; one responder should add at most one.
  std::vector<Answer> received;
  // The callback captures this, so the Answers must outlive every responder it made. The tests
  // declare it first so that it is destroyed last.
  Responder responder(std::string command) {
    return Responder(std::move(command), [this](Answer answer) { received.push_back(answer); });
  }
};

TEST(ResponderTest, AnswersOnce) {
  Answers answers;
  auto responder = answers.responder("echo");
  // Only the first answer counts; the reject and the second resolve are dropped.
  responder.resolve(1);
  responder.reject("too late");
  responder.resolve(2);
  ASSERT_EQ(answers.received.size(), 1u);
  EXPECT_EQ(answers.received[0], Answer(1));
  EXPECT_TRUE(responder.answered());
}

TEST(ResponderTest, RejectsWhenItGoesUnanswered) {
  Answers answers;
  { auto responder = answers.responder("silent"); }
  // Leaving the scope destroyed the responder unanswered, which sent a rejection naming the
  // command.
  ASSERT_EQ(answers.received.size(), 1u);
  EXPECT_EQ(answers.received[0], Answer(std::unexpected("command silent gave no answer")));
}

TEST(ResponderTest, MovingPassesTheDutyToAnswerOn) {
  Answers answers;
  std::optional<Responder> moved;
  {
    auto responder = answers.responder("later");
    // The moved-from responder dies at the closing brace without answering. Only the moved-to one
    // still owes the answer.
    moved.emplace(std::move(responder));
  }
  EXPECT_TRUE(answers.received.empty());
  moved->resolve("done");
  ASSERT_EQ(answers.received.size(), 1u);
  EXPECT_EQ(answers.received[0], Answer("done"));
}

TEST(ResponderTest, AssigningOverAnUnansweredCallRejectsIt) {
  Answers first;
  Answers second;
  auto responder = first.responder("first");
  // Assignment first rejects the answer owed by first, then takes over the one owed by second.
  responder = second.responder("second");
  ASSERT_EQ(first.received.size(), 1u);
  EXPECT_EQ(first.received[0], Answer(std::unexpected("command first gave no answer")));
  EXPECT_TRUE(second.received.empty());
  responder.resolve(nullptr);
  EXPECT_EQ(second.received.size(), 1u);
}

} // namespace
} // namespace platform::webview
