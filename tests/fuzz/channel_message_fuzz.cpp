// The command channel's reader of a page's calls: any bytes give a call or a
// refusal, never a crash, and the answer to either is JSON that names the
// call's id when the message began with one.
#include "platform/webview/detail/call_message.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = platform::webview::detail;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto call = detail::read_call(message);
  std::optional<detail::CallId> id;
  std::string answer;
  if (call) {
    if (call->command.size() > detail::max_command_bytes || !call->arguments.is_object()) {
      std::abort();
    }
    id = call->id;
    answer = detail::answer_text(id, platform::webview::Answer(call->arguments));
  } else {
    id = call.error().id;
    answer = detail::answer_text(id, std::unexpected(call.error().error));
  }
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    std::abort();
  }
  if (id && (!parsed["id"].is_number_unsigned() || parsed["id"].get<detail::CallId>() != *id)) {
    std::abort();
  }
  return 0;
}
