#include "platform/webview/command.h"

#include "platform/webview/detail/command_request.h"

#include <algorithm>
#include <set>

namespace platform::webview {

Responder::Responder(std::string command, Sink sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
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

void Responder::resolve(nlohmann::json value) {
  answer(std::move(value));
}

void Responder::reject(std::string message) {
  answer(std::unexpected(std::move(message)));
}

void Responder::answer(Answer answer) {
  if (auto sink = std::exchange(sink_, nullptr)) {
    sink(std::move(answer));
  }
}

namespace detail {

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

std::string described(const nlohmann::json& value) {
  switch (value.type()) {
  case nlohmann::json::value_t::null:
    return "null";
  case nlohmann::json::value_t::object:
    return "an object";
  case nlohmann::json::value_t::array:
    return "an array";
  case nlohmann::json::value_t::boolean:
    return "a boolean";
  case nlohmann::json::value_t::string:
    return "a string";
  default:
    return value.is_number() ? "a number" : "an unknown value";
  }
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

constexpr std::string_view shell_namespace = "shell:";

} // namespace

std::expected<nlohmann::json, std::string> parse_page_json(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_json_depth) {
        return std::unexpected("JSON nested deeper than " + std::to_string(max_json_depth) +
                               " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected("text that is not JSON");
  }
  return parsed;
}

std::expected<CommandRequest, std::string> parse_request(const nlohmann::json& message) {
  if (!message.is_object()) {
    return std::unexpected("a command message must be an object, not " + described(message));
  }
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    return std::unexpected("a command message needs the command's name as a string");
  }
  CommandRequest request{command->get<std::string>(), nlohmann::json::object()};
  auto arguments = message.find("args");
  if (arguments != message.end() && !arguments->is_null()) {
    if (!arguments->is_object()) {
      return std::unexpected("the arguments of " + request.command + " must be an object, not " +
                             described(*arguments));
    }
    request.arguments = *arguments;
  }
  return request;
}

std::expected<void, std::string> check_arguments(const CommandSignature& command,
                                                 const nlohmann::json& arguments) {
  for (const auto& argument : command.arguments) {
    auto value = arguments.find(argument.name);
    const bool absent = value == arguments.end();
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
                             std::string(described(argument.type)) + ", not " + described(*value));
    }
  }
  return {};
}

std::vector<CommandSignature> shell_commands() {
  return {CommandSignature{std::string(start_drag_command), {}},
          CommandSignature{std::string(toggle_maximize_command), {}}};
}

std::vector<Permission> shell_permissions() {
  return {
      Permission{std::string(allow_start_drag), {std::string(start_drag_command)}, {}},
      Permission{std::string(deny_start_drag), {}, {std::string(start_drag_command)}},
      Permission{std::string(allow_toggle_maximize), {std::string(toggle_maximize_command)}, {}},
      Permission{std::string(deny_toggle_maximize), {}, {std::string(toggle_maximize_command)}},
  };
}

std::expected<void, std::string> check_command_table(const std::vector<CommandSignature>& commands,
                                                     const std::vector<Permission>& permissions) {
  std::set<std::string, std::less<>> names;
  for (const auto& command : commands) {
    if (command.name.empty()) {
      return std::unexpected("a command needs a name");
    }
    if (command.name.starts_with(shell_namespace)) {
      return std::unexpected("command names beginning \"shell:\" are the shell's: " + command.name);
    }
    if (!names.insert(command.name).second) {
      return std::unexpected("command " + command.name + " is declared twice");
    }
  }
  std::set<std::string, std::less<>> identifiers;
  for (const auto& permission : permissions) {
    if (permission.identifier.empty()) {
      return std::unexpected("a permission needs an identifier");
    }
    if (permission.identifier.starts_with(shell_namespace)) {
      return std::unexpected("permission identifiers beginning \"shell:\" are the shell's: " +
                             permission.identifier);
    }
    if (!identifiers.insert(permission.identifier).second) {
      return std::unexpected("permission " + permission.identifier + " is declared twice");
    }
    for (const auto* list : {&permission.allow, &permission.deny}) {
      for (const auto& command : *list) {
        if (!names.contains(command)) {
          return std::unexpected("permission " + permission.identifier +
                                 " names the unknown command " + command);
        }
      }
    }
  }
  return {};
}

} // namespace detail
} // namespace platform::webview
