#include "platform/webview/command.h"
#include "platform/webview/detail/command_request.h"

#include <gtest/gtest.h>

#include <optional>

namespace platform::webview {
namespace {

struct RequestCase {
  std::string name;
  std::string message;
  std::string error;       // empty: parsed
  std::string arguments{}; // the arguments parsed, as JSON text
};

void PrintTo(const RequestCase& c, std::ostream* out) {
  *out << c.name;
}

class Request : public testing::TestWithParam<RequestCase> {};

TEST_P(Request, ParsesTheCommandAndItsArguments) {
  const auto& c = GetParam();
  auto request = detail::parse_request(nlohmann::json::parse(c.message));
  if (!c.error.empty()) {
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), c.error);
    return;
  }
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->command, "echo");
  EXPECT_EQ(request->arguments, nlohmann::json::parse(c.arguments));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Request,
    testing::Values(RequestCase{"NoArguments", R"({"id": 1, "command": "echo"})", "", "{}"},
                    RequestCase{"Arguments", R"({"command": "echo", "args": {"text": "hi"}})", "",
                                R"({"text": "hi"})"},
                    RequestCase{"NullArguments", R"({"command": "echo", "args": null})", "", "{}"},
                    RequestCase{"NotAnObject", R"(["echo"])",
                                "a command message must be an object, not an array"},
                    RequestCase{"NoCommand", R"({"args": {}})",
                                "a command message needs the command's name as a string"},
                    RequestCase{"NumberCommand", R"({"command": 5})",
                                "a command message needs the command's name as a string"},
                    RequestCase{"ArrayArguments", R"({"command": "echo", "args": [1]})",
                                "the arguments of echo must be an object, not an array"},
                    RequestCase{"TextArguments", R"({"command": "echo", "args": "hi"})",
                                "the arguments of echo must be an object, not a string"}),
    [](const auto& param_info) { return param_info.param.name; });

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

INSTANTIATE_TEST_SUITE_P(
    Texts, PageJson,
    testing::Values(
        PageJsonCase{"Shallow", R"({"command": "echo", "args": {"list": [1, [2]]}})", ""},
        PageJsonCase{"AtTheLimit", nested(detail::max_json_depth), ""},
        PageJsonCase{"OneTooDeep", nested(detail::max_json_depth + 1),
                     "JSON nested deeper than 128 levels"},
        // Deep enough to overflow the stack if it were parsed.
        PageJsonCase{"FarTooDeep", nested(1'000'000), "JSON nested deeper than 128 levels"},
        PageJsonCase{"BracketsInAString", "[\"" + std::string(1000, '[') + "\"]", ""},
        PageJsonCase{"EscapedQuoteInAString", R"(["\"[[[", "]"])", ""},
        PageJsonCase{"NotJson", "{", "text that is not JSON"}),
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

TEST_P(Arguments, AreCheckedAgainstTheCommand) {
  const CommandSignature open{"open",
                              {{"path", ArgumentType::String, Presence::Required},
                               {"count", ArgumentType::Number, Presence::Optional},
                               {"anything", ArgumentType::Any, Presence::Optional}}};
  const auto& c = GetParam();
  auto checked = detail::check_arguments(open, nlohmann::json::parse(c.arguments));
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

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
  std::vector<Permission> permissions;
  std::string error;
};

void PrintTo(const TableCase& c, std::ostream* out) {
  *out << c.name;
}

class CommandTable : public testing::TestWithParam<TableCase> {};

TEST_P(CommandTable, RejectsInconsistentDeclarations) {
  const auto& c = GetParam();
  auto checked = detail::check_command_table(c.commands, c.permissions);
  if (c.error.empty()) {
    EXPECT_TRUE(checked) << checked.error();
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Declarations, CommandTable,
    testing::Values(
        TableCase{"Consistent", {{"echo", {}}}, {{"allow-echo", {"echo"}, {}}}, ""},
        TableCase{"UnnamedCommand", {{"", {}}}, {}, "a command needs a name"},
        TableCase{"ShellCommand",
                  {{"shell:window:start_drag", {}}},
                  {},
                  "command names beginning \"shell:\" are the shell's: shell:window:start_drag"},
        TableCase{
            "TwiceDeclared", {{"echo", {}}, {"echo", {}}}, {}, "command echo is declared twice"},
        TableCase{"UnknownCommand",
                  {{"echo", {}}},
                  {{"allow-all", {"echo", "other"}, {}}},
                  "permission allow-all names the unknown command other"},
        TableCase{"UnknownDeniedCommand",
                  {{"echo", {}}},
                  {{"deny-other", {}, {"other"}}},
                  "permission deny-other names the unknown command other"},
        TableCase{"ShellPermission",
                  {{"echo", {}}},
                  {{"shell:window:allow-everything", {"echo"}, {}}},
                  "permission identifiers beginning \"shell:\" are the shell's: "
                  "shell:window:allow-everything"},
        TableCase{"PermissionTwice",
                  {{"echo", {}}},
                  {{"allow-echo", {"echo"}, {}}, {"allow-echo", {"echo"}, {}}},
                  "permission allow-echo is declared twice"}),
    [](const auto& param_info) { return param_info.param.name; });

// A responder whose answers are kept.
struct Answers {
  std::vector<Answer> received;
  Responder responder(std::string command) {
    return Responder(std::move(command), [this](Answer answer) { received.push_back(answer); });
  }
};

TEST(ResponderTest, AnswersOnce) {
  Answers answers;
  auto responder = answers.responder("echo");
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
  ASSERT_EQ(answers.received.size(), 1u);
  EXPECT_EQ(answers.received[0], Answer(std::unexpected("command silent gave no answer")));
}

TEST(ResponderTest, MovingPassesTheDutyToAnswerOn) {
  Answers answers;
  std::optional<Responder> moved;
  {
    auto responder = answers.responder("later");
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
  responder = second.responder("second");
  ASSERT_EQ(first.received.size(), 1u);
  EXPECT_EQ(first.received[0], Answer(std::unexpected("command first gave no answer")));
  EXPECT_TRUE(second.received.empty());
  responder.resolve(nullptr);
  EXPECT_EQ(second.received.size(), 1u);
}

} // namespace
} // namespace platform::webview
