/*
 * Keeps the state of the sign-in in progress and the code accepted for it. start sets the state
 * and clears any old result, arrived accepts a code only for that state, and take hands the result
 * out once.
 */
#include "src/sign_in.h"

#include <utility>

namespace vantorine {

void to_json(nlohmann::ordered_json& json, const SignInCode& code) {
  json = nlohmann::ordered_json::object();
  json["code"] = code.code;
  json["state"] = code.state;
}

nlohmann::ordered_json result_json(const std::optional<SignInCode>& result) {
  if (!result) {
    return nullptr;
  }
  return *result;
}

void SignIn::start(std::string state) {
  {
    const std::lock_guard lock(pending_mutex_);
    pending_ = std::move(state);
  }
  // The pending state is replaced before the result is cleared. A code that arrives between the
  // two steps is checked against the new state.
  const std::lock_guard lock(result_mutex_);
  result_.reset();
}

std::optional<std::string> SignIn::state() const {
  const std::lock_guard lock(pending_mutex_);
  return pending_;
}

bool SignIn::arrived(std::string code, std::string state) {
  // Compare against a copy, so that the two locks are never held together.
  const std::optional<std::string> pending = this->state();
  if (!pending || *pending != state) {
    return false;
  }
  const std::lock_guard lock(result_mutex_);
  result_ = SignInCode{.code = std::move(code), .state = std::move(state)};
  return true;
}

std::optional<SignInCode> SignIn::take() {
  const std::lock_guard lock(result_mutex_);
  // The exchange makes each result readable once; a second take gets nothing until another code
  // arrives.
  return std::exchange(result_, std::nullopt);
}

} // namespace vantorine
