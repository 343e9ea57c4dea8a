// The browser sign-in in progress: the state this application last sent out,
// and the code that came back for it.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>

namespace vantorine {

// One sign-in result.
struct SignInCode {
  std::string code;
  std::string state;
  friend bool operator==(const SignInCode&, const SignInCode&) = default;
};

// {"code":"…","state":"…"}, in that order.
void to_json(nlohmann::ordered_json& json, const SignInCode& code);
// The answer to a page that takes the result: the object, or null.
[[nodiscard]] nlohmann::ordered_json result_json(const std::optional<SignInCode>& result);

// Shared by every thread. `pending` and `result` each have their own lock, and
// no operation holds both at once.
class SignIn {
public:
  // A new sign-in with `state`: replaces the pending state, then drops any
  // result not yet taken.
  void start(std::string state);
  // The pending state, or nothing before the first start.
  [[nodiscard]] std::optional<std::string> state() const;
  // Accepts `code` as the result when `state` is the pending state, byte for
  // byte; a later code replaces one not yet taken. False when it is ignored.
  [[nodiscard]] bool arrived(std::string code, std::string state);
  // Moves the result out, leaving none.
  [[nodiscard]] std::optional<SignInCode> take();

private:
  mutable std::mutex pending_mutex_;
  std::optional<std::string> pending_;
  std::mutex result_mutex_;
  std::optional<SignInCode> result_;
};

} // namespace vantorine
