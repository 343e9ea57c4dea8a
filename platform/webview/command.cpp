/*
 * Implements the one-time answer to a call, and the argument check that runs before a handler sees
 * the call. A Responder holds the Sink that carries an answer back. Whichever comes first of
 * answer, move assignment or destruction empties the Sink, so each call is settled once, and is
 * rejected if nobody answered it. check_arguments walks the declared arguments in order and
 * returns at the first one that fails.
 */
#include "platform/webview/command.h"

#include "platform/webview/detail/call_message.h"

namespace platform::webview {

Responder::Responder(std::string command, Sink sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // When this responder still holds a sink, its pending call is rejected before the other's sink
    // is taken over, so that call's promise is not dropped.
    if (sink_) {
      reject("command " + command_ + " gave no answer");
    }
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) {
    reject("command " + command_ + " gave no answer");
  }
}

void Responder::answer(Answer answer) {
  // The sink is taken out before it runs, so a second answer finds it empty and is ignored, even
  // one made from inside the sink.
  if (auto sink = std::exchange(sink_, nullptr)) {
    sink(std::move(answer));
  }
}

namespace {

std::string_view described(ArgumentType type) {
  switch (type) {
  case ArgumentType::String:
    return "a string";
  case ArgumentType::Number:
    return "a number";
  case ArgumentType::Boolean:
    return "a boolean";
  case ArgumentType::Object:
    return "an object";
  case ArgumentType::Array:
    return "an array";
  case ArgumentType::Any:
    break;
  }
  return "any value";
}

bool has_type(const nlohmann::json& value, ArgumentType type) {
  switch (type) {
  case ArgumentType::String:
    return value.is_string();
  case ArgumentType::Number:
    return value.is_number();
  case ArgumentType::Boolean:
    return value.is_boolean();
  case ArgumentType::Object:
    return value.is_object();
  case ArgumentType::Array:
    return value.is_array();
  case ArgumentType::Any:
    break;
  }
  return true;
}

} // namespace

std::expected<void, std::string> check_arguments(const CommandSignature& command,
                                                 const nlohmann::json& arguments) {
  for (const auto& argument : command.arguments) {
    auto value = arguments.find(argument.name);
    const bool absent = value == arguments.end();
    // A null value counts as missing only for optional arguments. A required argument that is
    // present but null falls through to the type check, which passes only for Any. For example,
    // {"path": null} for a required string gets the type error, not the "needs the argument" one.
    if (absent || value->is_null()) {
      if (argument.presence == Presence::Optional) {
        continue;
      }
      if (absent) {
        return std::unexpected("command " + command.name + " needs the argument " + argument.name);
      }
    }
    if (!has_type(*value, argument.type)) {
      return std::unexpected("command " + command.name + " needs " + argument.name + " as " +
                             std::string(described(argument.type)) + ", not " +
                             detail::described(*value));
    }
  }
  return {};
}

} // namespace platform::webview
