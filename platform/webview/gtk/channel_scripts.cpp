#include "platform/webview/gtk/channel_scripts.h"

#include "platform/webview/capability.h"
#include "platform/webview/command_channel.h"
#include "platform/webview/detail/call_message.h"

#include <nlohmann/json.hpp>

namespace platform::webview::gtk {

namespace {

std::string quoted(std::string_view text) {
  return nlohmann::json(text).dump();
}

} // namespace

// Calls and answers cross between the worlds as strings: DOM events are
// shared by both worlds, and strings reach the other world unchanged. A call
// is "{id}\n{command as JSON}\n{arguments as JSON}", so that its id can be
// read even when the rest can't.
std::string invoke_script() {
  return R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__channel")) return;
  var pending = new Map();
  var next = 1;
  window.addEventListener("channel:answer", function (event) {
    var answer;
    try { answer = JSON.parse(event.detail); } catch (error) { return; }
    var call = answer && pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value); else call.reject(answer.error);
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      var text;
      try {
        text = id + "\n" + JSON.stringify(String(command)) + "\n" +
          JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        reject("the arguments of the call can't be sent: " + error.message);
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      window.dispatchEvent(new CustomEvent("channel:invoke", { detail: text }));
    });
  }
  Object.defineProperty(window, "__channel", { value: Object.freeze({ invoke: invoke }) });
})();
)JS";
}

std::string relay_script() {
  // Measured in UTF-16 code units, which is never more than the UTF-8 bytes
  // the channel counts; the channel checks the bytes again.
  const std::string limit = std::to_string(detail::max_message_bytes);
  return R"JS((function () {
  "use strict";
  var channel = window.webkit.messageHandlers.)JS" +
         std::string(channel_handler) + R"JS(;
  function answer(text) {
    window.dispatchEvent(new CustomEvent("channel:answer", { detail: text }));
  }
  function refuse(text, error) {
    var id = parseInt(text.slice(0, 17), 10);
    answer(JSON.stringify({ id: id > 0 ? id : null, ok: false, error: error }));
  }
  window.addEventListener("channel:invoke", function (event) {
    var text = event.detail;
    if (typeof text !== "string") return;
    if (text.length > )JS" +
         limit + R"JS() { refuse(text, )JS" + quoted(detail::too_large) + R"JS(); return; }
    channel.postMessage(text).then(answer, function (error) {
      refuse(text, String(error && error.message || error));
    });
  });
  document.addEventListener("mousedown", function (event) {
    var target = event.target;
    if (event.button !== 0 || !(target instanceof Element) ||
        !target.hasAttribute()JS" +
         quoted(drag_region_attribute) + R"JS()) return;
    var command = event.detail === 2 ? )JS" +
         quoted(toggle_maximize_command) + " : " + quoted(start_drag_command) +
         R"JS(;
    channel.postMessage("0\n" + JSON.stringify(command) + "\n{}").catch(function () {});
  }, true);
})();
)JS";
}

} // namespace platform::webview::gtk
