#include "platform/webview/detail/top_frame_rules.h"

#include "platform/webview/builtin_pages.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace platform::webview::detail {

namespace {

// The content rule lists' regular expressions know these as operators.
std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::string_view(R"(\^$.*+?()[]{}|)").find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

nlohmann::json let_through_filter(const std::string& filter) {
  return {{"trigger", {{"url-filter", filter}}}, {"action", {{"type", "ignore-previous-rules"}}}};
}

// The rule lists' expressions have no alternatives ("a|b"), so an origin
// takes two rules: one for what may follow it, one for nothing after it.
void let_through(nlohmann::json& rules, std::string_view address) {
  if (address.find("://") != std::string_view::npos) {
    rules.push_back(let_through_filter("^" + escaped(address) + "[/?#]"));
  }
  rules.push_back(let_through_filter("^" + escaped(address) + "$"));
}

} // namespace

std::string top_frame_rules(std::span<const std::string> addresses) {
  auto rules = nlohmann::json::array();
  rules.push_back({{"trigger",
                    {{"url-filter", ".*"},
                     {"load-context", nlohmann::json::array({"top-frame"})},
                     {"resource-type", nlohmann::json::array({"document"})}}},
                   {"action", {{"type", "block"}}}});
  let_through(rules, std::string(builtin_scheme) + "://" + std::string(builtin_host));
  for (const auto& address : addresses) {
    let_through(rules, address);
  }
  return rules.dump();
}

} // namespace platform::webview::detail
