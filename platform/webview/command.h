// The command channel: pages call `window.__shell.invoke(command, args)`,
// which returns a Promise; the application answers with a JSON value or
// rejects with a text.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::webview {

class App;
class Window;

// The page-side invoke function, for scripts that call the channel.
inline constexpr std::string_view invoke_function = "window.__shell.invoke";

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

  void resolve(nlohmann::json value);
  void reject(std::string message);
  [[nodiscard]] bool answered() const { return !sink_; }

private:
  void answer(Answer answer);

  std::string command_;
  Sink sink_;
};

// One call of a command by a page, after the channel's checks.
struct Invocation {
  std::string command;
  std::shared_ptr<Window> window; // the calling web view's window
  nlohmann::json arguments;       // an object
  Responder responder;
};

enum class Handled { Yes, No };

// Runs on the main thread. A handler that answers later moves the responder
// away; Handled::No makes the channel reject the call as an unknown command.
using CommandHandler = std::function<Handled(App&, Invocation&)>;

} // namespace platform::webview
