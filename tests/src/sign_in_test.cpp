#include "src/sign_in.h"

#include <gtest/gtest.h>

#include <variant>

namespace vantorine {
namespace {

const std::string S = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string T = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string S_upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// One step of a scenario and what it must answer.
struct Start {
  std::string state;
};
struct Arrive {
  std::string code;
  std::string state;
  bool accepted;
};
struct Take {
  std::optional<SignInCode> result;
};
struct State {
  std::optional<std::string> pending;
};
using Step = std::variant<Start, Arrive, Take, State>;

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

class SignInScenario : public testing::TestWithParam<Scenario> {};

TEST_P(SignInScenario, AnswersEachStep) {
  SignIn sign_in;
  std::size_t index = 0;
  for (const auto& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(++index));
    if (const auto* start = std::get_if<Start>(&step)) {
      sign_in.start(start->state);
    } else if (const auto* arrive = std::get_if<Arrive>(&step)) {
      EXPECT_EQ(sign_in.arrived(arrive->code, arrive->state), arrive->accepted);
    } else if (const auto* take = std::get_if<Take>(&step)) {
      EXPECT_EQ(sign_in.take(), take->result);
    } else {
      EXPECT_EQ(sign_in.state(), std::get<State>(step).pending);
    }
  }
}

SignInCode code(std::string code, std::string state) {
  return {std::move(code), std::move(state)};
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SignInScenario,
    testing::Values(
        Scenario{"IdleIgnoresCodes",
                 {State{std::nullopt}, Take{std::nullopt}, Arrive{"c", S, false},
                  Take{std::nullopt}, State{std::nullopt}}},
        Scenario{
            "ResultIsTakenOnce",
            {Start{S}, State{S}, Arrive{"c", S, true}, Take{code("c", S)}, Take{std::nullopt}}},
        Scenario{"PendingStaysAfterATake",
                 {Start{S}, Arrive{"c", S, true}, Take{code("c", S)}, State{S},
                  Arrive{"d", S, true}, Take{code("d", S)}}},
        Scenario{"LaterCodeReplacesEarlier",
                 {Start{S}, Arrive{"c1", S, true}, Arrive{"c2", S, true}, Take{code("c2", S)}}},
        Scenario{"StartBetweenArrivalAndTake",
                 {Start{S}, Arrive{"c", S, true}, Start{T}, Take{std::nullopt},
                  Arrive{"c", S, false}, Take{std::nullopt}, State{T}, Arrive{"d", T, true},
                  Take{code("d", T)}}},
        Scenario{"OtherStateIgnoredAndKeepsTheResult",
                 {Start{S}, Arrive{"c", S, true}, Arrive{"x", T, false}, Take{code("c", S)}}},
        Scenario{"LetterCaseMatters", {Start{S}, Arrive{"c", S_upper, false}, Take{std::nullopt}}},
        Scenario{"PrefixOrLongerStateIgnored",
                 {Start{S}, Arrive{"c", S.substr(0, 63), false}, Arrive{"c", S + "0", false},
                  Take{std::nullopt}}}),
    [](const auto& test) { return std::string(test.param.name); });

struct JsonCase {
  const char* name;
  std::optional<SignInCode> result;
  std::string_view json;
};

class SignInJson : public testing::TestWithParam<JsonCase> {};

TEST_P(SignInJson, IsCodeThenStateWithoutSpaces) {
  EXPECT_EQ(result_json(GetParam().result).dump(), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(Results, SignInJson,
                         testing::Values(JsonCase{"Nothing", std::nullopt, "null"},
                                         JsonCase{"Code", code("abc", "zz"),
                                                  R"({"code":"abc","state":"zz"})"},
                                         JsonCase{"Escaped", code("a\"b\\c d", "s"),
                                                  R"({"code":"a\"b\\c d","state":"s"})"}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace vantorine
