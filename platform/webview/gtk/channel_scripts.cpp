#include "platform/webview/gtk/channel_scripts.h"

#include "platform/webview/capability.h"
#include "platform/webview/detail/command_request.h"

namespace platform::webview::gtk {

namespace {

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

} // namespace

// Calls and answers cross between the worlds as strings: DOM events are
// shared by both worlds, and strings reach the other world unchanged.
std::string invoke_script() {
  return R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__shell")) return;
  var pending = new Map();
  var next = 1;
  window.addEventListener("shell:answer", function (event) {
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
        text = JSON.stringify({ id: id, command: command, args: args === undefined ? {} : args });
      } catch (error) {
        reject("the arguments of " + command + " can't be sent: " + error.message);
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      window.dispatchEvent(new CustomEvent("shell:invoke", { detail: text }));
    });
  }
  Object.defineProperty(window, "__shell", { value: Object.freeze({ invoke: invoke }) });
})();
)JS";
}

std::string relay_script() {
  return R"JS((function () {
  "use strict";
  var channel = window.webkit.messageHandlers.)JS" +
         std::string(channel_handler) + R"JS(;
  function answer(text) {
    window.dispatchEvent(new CustomEvent("shell:answer", { detail: text }));
  }
  window.addEventListener("shell:invoke", function (event) {
    var text = event.detail;
    if (typeof text !== "string") return;
    channel.postMessage(text).then(answer, function (error) {
      var id = null;
      try { id = JSON.parse(text).id; } catch (ignored) {}
      answer(JSON.stringify({ id: id, ok: false, error: String(error && error.message || error) }));
    });
  });
  document.addEventListener("mousedown", function (event) {
    var target = event.target;
    if (event.button !== 0 || !(target instanceof Element) ||
        !target.hasAttribute()JS" +
         quoted(drag_region_attribute) + R"JS()) return;
    var command = event.detail === 2 ? )JS" +
         quoted(detail::toggle_maximize_command) + " : " + quoted(detail::start_drag_command) +
         R"JS(;
    channel.postMessage(JSON.stringify({ id: null, command: command })).catch(function () {});
  }, true);
})();
)JS";
}

} // namespace platform::webview::gtk
