// Commands that pages call through the command channel: their signatures,
// their answers, and one call as the application's handler receives it.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::webview {

class Window;

enum class ArgumentType { String, Number, Boolean, Object, Array, Any };
enum class Presence { Required, Optional };

struct ArgumentSignature {
  std::string name;
  ArgumentType type = ArgumentType::Any;
  // An optional argument may be left out or be null.
  Presence presence = Presence::Required;
};

// A command that pages may call. The channel rejects calls whose arguments
// are missing or of the wrong type before the handler runs; arguments that
// are not listed are passed on unchecked.
struct CommandSignature {
  std::string name;
  std::vector<ArgumentSignature> arguments;
};

// A command's answer: a JSON value, or the text that rejects the page's promise.
using Answer = std::expected<nlohmann::json, std::string>;

// Answers one call. May be moved to another thread and answered there, once;
// later answers are ignored. A call that is never answered is rejected when
// its responder goes, so the page's promise never hangs.
class Responder {
public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  Responder(std::string command, Sink sink);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void answer(Answer answer);
  void resolve(nlohmann::json value) { answer(std::move(value)); }
  void reject(std::string message) { answer(std::unexpected(std::move(message))); }
  [[nodiscard]] bool answered() const { return !sink_; }

private:
  std::string command_;
  Sink sink_;
};

// One call of a command by a page, after the channel's checks.
struct Invocation {
  std::string command;
  std::shared_ptr<Window> window; // the calling web view's window
  nlohmann::json arguments;       // an object, its declared arguments checked
  Responder responder;
};

// Runs on the main thread for every call that passed the channel's checks. A
// handler that answers later moves the responder away.
using CommandHandler = std::function<void(Invocation&)>;

// Passes when `arguments` (an object) holds every required argument of
// `command` with its declared type.
[[nodiscard]] std::expected<void, std::string> check_arguments(const CommandSignature& command,
                                                               const nlohmann::json& arguments);

} // namespace platform::webview
