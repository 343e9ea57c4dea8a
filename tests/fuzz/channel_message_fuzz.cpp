// The command channel's reader of a page's calls, then the check of the
// call's arguments against the command's signature. Any bytes give a call or
// a refusal, never a crash; the answer to either is JSON that names the
// call's id when the message began with one; arguments that pass the check
// hold every required argument with its declared type, and the check refuses
// exactly when one is missing or of another type.
#include "platform/webview/command.h"
#include "platform/webview/detail/call_message.h"
#include "tests/fuzz/property.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

namespace webview = platform::webview;
namespace detail = platform::webview::detail;

bool has_type(const nlohmann::json& value, webview::ArgumentType type) {
  switch (type) {
  case webview::ArgumentType::String:
    return value.is_string();
  case webview::ArgumentType::Number:
    return value.is_number();
  case webview::ArgumentType::Boolean:
    return value.is_boolean();
  case webview::ArgumentType::Object:
    return value.is_object();
  case webview::ArgumentType::Array:
    return value.is_array();
  case webview::ArgumentType::Any:
    return true;
  }
  return false;
}

// One argument of each type, required and optional, under short names that
// the corpus uses.
const webview::CommandSignature& signature() {
  static const auto command = [] {
    webview::CommandSignature out{"fuzz", {}};
    const std::vector<std::pair<const char*, webview::ArgumentType>> types = {
        {"s", webview::ArgumentType::String},  {"n", webview::ArgumentType::Number},
        {"b", webview::ArgumentType::Boolean}, {"o", webview::ArgumentType::Object},
        {"a", webview::ArgumentType::Array},   {"x", webview::ArgumentType::Any}};
    for (const auto& [name, type] : types) {
      out.arguments.push_back({name, type, webview::Presence::Required});
      out.arguments.push_back({std::string(name) + "?", type, webview::Presence::Optional});
    }
    return out;
  }();
  return command;
}

// Whether `arguments` fits the argument list, judged apart from the channel.
bool fits(const std::vector<webview::ArgumentSignature>& list, const nlohmann::json& arguments) {
  for (const auto& argument : list) {
    const auto value = arguments.find(argument.name);
    if (value == arguments.end() || value->is_null()) {
      if (argument.presence == webview::Presence::Optional) {
        continue;
      }
      if (value == arguments.end()) {
        return false;
      }
    }
    if (!has_type(*value, argument.type)) {
      return false;
    }
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = fuzz::text(data, size);
  const auto call = detail::read_call(message);
  std::optional<detail::CallId> id;
  std::string answer;
  if (call) {
    fuzz::require(call->command.size() <= detail::max_command_bytes && call->arguments.is_object(),
                  "a call has a short command and an object of arguments");
    id = call->id;
    answer = detail::answer_text(id, webview::Answer(call->arguments));

    // Each argument of the signature alone, then the whole list, so that the
    // check meets both a missing and a present argument of every kind.
    const auto& command = signature();
    for (const auto& argument : command.arguments) {
      const webview::CommandSignature one{command.name, {argument}};
      fuzz::require(webview::check_arguments(one, call->arguments).has_value() ==
                        fits(one.arguments, call->arguments),
                    "the check passes exactly the arguments that fit");
    }
    const auto checked = webview::check_arguments(command, call->arguments);
    fuzz::require(checked.has_value() == fits(command.arguments, call->arguments),
                  "the check passes exactly the arguments that fit");
    if (!checked) {
      fuzz::require(checked.error().starts_with("command fuzz needs "), "a refusal names why");
    }
  } else {
    id = call.error().id;
    answer = detail::answer_text(id, std::unexpected(call.error().error));
  }
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  fuzz::require(!parsed.is_discarded() && parsed.is_object(), "the answer is a JSON object");
  fuzz::require(
      !id || (parsed["id"].is_number_unsigned() && parsed["id"].get<detail::CallId>() == *id),
      "the answer names the call's id");
  return 0;
}
