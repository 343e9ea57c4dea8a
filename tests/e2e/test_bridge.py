"""The page bridge from the pages' side: `window.vantorineApp` and its thirteen
commands, and what pages that are not the site's get.

Pages that the test site cannot script (the start page, a blank page) are
driven through the web engine's remote inspector, which the test switches on
with WEBKIT_INSPECTOR_HTTP_SERVER for that run only.
"""
import base64
import json
import os
import re
import socket
import struct
import subprocess
import sys
import urllib.request

from harness import SITE_SERVER, EndToEnd, wait_until

INFO = {"version": "0.1.0", "platform": "linux", "scheme": "vantorine"}
REFUSED = "only the site's pages may ask"
NO_OPENER = "couldn't start xdg-open: No such file or directory"
COMMANDS = [
    "app_sign_in_start", "app_sign_in_state", "app_sign_in_take", "app_open_window",
    "app_open_external", "app_window_minimize", "app_window_toggle_maximize",
    "app_window_close", "app_window_is_maximized", "app_update_ready", "app_update_install",
    "app_connect_status", "app_connect_open",
]


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class WebSocket:
    """Just enough of a WebSocket client for the inspector: text messages."""

    def __init__(self, port, path, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           ).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(f"the inspector refused the connection: {head!r}")

    def close(self):
        self.sock.close()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the inspector closed the connection")
        self.buffer += chunk

    def _read(self, count):
        while len(self.buffer) < count:
            self._fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def send(self, text):
        data = text.encode()
        size = len(data)
        if size < 126:
            header = bytes([0x81, 0x80 | size])
        elif size < 65536:
            header = bytes([0x81, 0x80 | 126]) + struct.pack(">H", size)
        else:
            header = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", size)
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def receive(self):
        message = b""
        while True:
            first, second = self._read(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", self._read(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self._read(8))[0]
            mask = self._read(4) if second & 0x80 else None
            payload = self._read(size)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            opcode = first & 0x0F
            if opcode == 8:
                raise ConnectionError("the inspector closed the connection")
            if opcode in (9, 10):
                continue
            message += payload
            if first & 0x80:
                return message.decode()


class Inspector:
    """Runs scripts in the program's pages through the engine's remote inspector."""

    def __init__(self):
        self.port = free_port()
        self.next_id = 0

    def environment(self):
        return {"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{self.port}"}

    def targets(self):
        """(address shown, socket path) of every page, as the inspector lists them."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=5) as answer:
                listing = answer.read().decode()
        except OSError:
            return []
        return re.findall(r'class="targeturl">([^<]*)</div>.*?\'(/socket/[^\']*)\'', listing)

    def run(self, address, body, timeout=30):
        """Runs `body` as an async function body in the page showing `address`;
        returns {"value": …} or {"error": …}, like the test site's run_js."""
        socket_, target = wait_until(lambda: self._connect(address, timeout), timeout,
                                     what=f"the inspector to connect to {address}")
        try:
            expression = ("(async () => {" + body + "})().then("
                          "value => ({ value: value === undefined ? null : value }),"
                          "error => ({ error: String(error) }))")
            promise = self._call(socket_, target, "Runtime.evaluate", {"expression": expression})
            settled = self._call(socket_, target, "Runtime.awaitPromise",
                                 {"promiseObjectId": promise["result"]["objectId"],
                                  "returnByValue": True})
            return settled["result"]["value"]
        finally:
            socket_.close()

    def _connect(self, address, timeout):
        """A connection to the page showing `address` and its target, or None
        while there is no such page or the inspector still holds an earlier
        connection to it."""
        path = next((p for a, p in self.targets() if a == address), None)
        if path is None:
            return None
        try:
            socket_ = WebSocket(self.port, path, timeout)
        except OSError:
            return None
        try:
            while True:
                message = json.loads(socket_.receive())
                if message.get("method") == "Target.targetCreated":
                    return socket_, message["params"]["targetInfo"]["targetId"]
        except OSError:
            socket_.close()
            return None

    def _call(self, socket_, target, method, params):
        self.next_id += 1
        ident = self.next_id
        inner = json.dumps({"id": ident, "method": method, "params": params})
        socket_.send(json.dumps({"id": ident, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": target, "message": inner}}))
        while True:
            message = json.loads(socket_.receive())
            if message.get("method") != "Target.dispatchMessageFromTarget":
                continue
            answer = json.loads(message["params"]["message"])
            if answer.get("id") != ident:
                continue
            if "error" in answer or answer["result"].get("wasThrown"):
                raise AssertionError(f"{method} failed in the page: {answer}")
            return answer["result"]


def raw_calls(commands):
    """A page script that sends each command straight to the command channel
    and returns {command: "resolves …" or "rejects …"}."""
    return ("const answers = {};"
            f"for (const command of {json.dumps(commands)}) {{"
            "  const args = { path: '/dashboard', url: 'https://example.org/' };"
            "  answers[command] = await window.__channel.invoke(command, args).then("
            "    (value) => 'resolves ' + JSON.stringify(value), (error) => 'rejects ' + error);"
            "}"
            "return answers;")


class SitePage(EndToEnd):
    """A test with the site up, the program running and its first page loaded."""

    app_env = None

    def setUp(self):
        super().setUp()
        self.r.start_site()
        self.r.start_app(env=self.app_env)
        self.page = self.r.wait_page("/dashboard")

    def js(self, body, page=None):
        return self.r.run_js(page or self.page["page"], body)

    def call(self, expression, page=None):
        """The outcome of the bridge call `expression`, as "resolves {json}" or
        "rejects {error}"."""
        result = self.js(f"return await ({expression}).then("
                         "(value) => 'resolves ' + JSON.stringify(value),"
                         "(error) => 'rejects ' + error);", page)
        self.assertNotIn("error", result)
        return result["value"]

    def wait_exit(self, timeout=30):
        process = self.r.apps[0]
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("the program did not exit")

    def other_site(self):
        """A second test site on another port, reporting to the same file: a
        page of another origin."""
        port = free_port()
        process = subprocess.Popen(
            [sys.executable, SITE_SERVER, "--port", str(port), "--reports", self.r.reports_path],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            process.terminate()
            process.wait(5)
        self.addCleanup(stop)

        def answers():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    return True
            except OSError:
                return False
        wait_until(answers, 10, what="the second test site")
        return f"http://127.0.0.1:{port}"

    def add_frame(self, address):
        self.js(f"const frame = document.createElement('iframe'); frame.src = {json.dumps(address)};"
                "document.body.appendChild(frame);")


class TheBridgeObject(SitePage):
    def test_a_site_page_has_the_bridge_with_its_info(self):
        self.assertTrue(self.page["bridge"])
        self.assertEqual(self.page["info"], INFO)
        result = self.js("return Object.keys(window.vantorineApp);")
        self.assertEqual(result["value"], ["info", "auth", "openWindow", "openExternal", "window",
                                           "updates", "connect"])

    def test_the_object_and_its_inner_objects_are_frozen(self):
        result = self.js("""
            const app = window.vantorineApp;
            const objects = [app, app.info, app.auth, app.window, app.updates, app.connect];
            const frozen = objects.map((object) => Object.isFrozen(object));
            const start = app.auth.start;
            app.info.version = "9.9.9";
            app.auth.start = null;
            app.openWindow = null;
            app.window.close = null;
            app.updates = null;
            delete app.connect;
            app.extra = 1;
            const strict = (() => {
              "use strict";
              try { app.info.platform = "other"; return "assigned"; }
              catch (error) { return error.name; }
            })();
            return { frozen, strict, info: app.info, same: app.auth.start === start,
                     kinds: [typeof app.openWindow, typeof app.window.close, typeof app.updates,
                             typeof app.connect, typeof app.extra] };
        """)
        self.assertEqual(result["value"], {
            "frozen": [True] * 6, "strict": "TypeError", "info": INFO, "same": True,
            "kinds": ["function", "function", "object", "object", "undefined"]})

    def test_any_path_query_and_fragment_of_the_site_gets_the_same_bridge(self):
        self.js("setTimeout(() => location.assign('/p/abc?tab=2#part'), 0);")
        page = self.r.wait_page("/p/abc")
        self.assertEqual(page["href"], f"{self.r.origin}/p/abc?tab=2#part")
        self.assertTrue(page["bridge"])
        self.assertEqual(page["info"], INFO)

    def test_a_frame_of_the_site_has_no_bridge_of_its_own(self):
        self.add_frame("/frame.html?tag=same")
        frame = self.r.wait_report(lambda r: r.get("tag") == "same", event="frame")
        self.assertEqual(frame["origin"], self.r.origin)
        self.assertEqual(frame["bridge"], "undefined")
        self.assertEqual(frame["channel"], "undefined")
        # The page around it has the bridge, and the frame, of the same origin, sees it.
        self.assertEqual(frame["top_bridge"], "object")

    def test_a_frame_of_another_origin_has_no_bridge_and_cannot_reach_the_channel(self):
        # A sandboxed frame has an origin of its own ("null") whatever its address.
        self.js("const frame = document.createElement('iframe');"
                "frame.sandbox = 'allow-scripts';"
                "frame.src = '/frame.html?tag=other&reach=channel';"
                "document.body.appendChild(frame);")
        frame = self.r.wait_report(lambda r: r.get("tag") == "other", event="frame")
        self.assertEqual(frame["origin"], "null")
        self.assertEqual(frame["address_origin"], self.r.origin)
        self.assertEqual(frame["bridge"], "undefined")
        self.assertEqual(frame["channel"], "undefined")
        self.assertEqual(frame["handlers"], "undefined")
        self.assertEqual(frame["top_bridge"], "SecurityError")
        self.assertEqual(frame["top_channel"], "SecurityError")
        self.assertEqual(frame["top_event"], "SecurityError")
        # Nothing was started on the frame's behalf.
        self.assertEqual(self.call("window.vantorineApp.auth.state()"), "resolves null")
        self.assertNotIn("sign-in: opening the browser", self.r.log_messages())
        self.assertEqual(self.r.browser_calls(), [])

    def test_a_page_of_another_port_never_replaces_the_site_page(self):
        other = self.other_site()
        self.js(f"setTimeout(() => {{ location.href = {json.dumps(other + '/dashboard')}; }}, 200);")
        wait_until(lambda: f"{other}/dashboard" in self.r.browser_calls(), 20,
                   what="the browser to be asked")
        # The site page is still there, with its bridge, and the other site
        # never served a page to the program.
        self.assertEqual(self.js("return location.href + ' ' + typeof window.vantorineApp;")
                         ["value"], f"{self.r.origin}/dashboard object")
        self.assertEqual([r for r in self.r.reports("load") if r["href"].startswith(other)], [])


class TheChannel(SitePage):
    def test_unknown_commands_are_rejected_by_the_shell(self):
        names = ["app_nope", "APP_SIGN_IN_STATE", "app-sign-in-state", "shell:window:close",
                 "shell:event:listen", "plugin:opener|open_url"]
        result = self.js(raw_calls(names))
        self.assertEqual(result["value"], {name: f"rejects unknown command {name}"
                                           for name in names})

    def test_missing_or_mistyped_arguments_are_rejected_by_the_shell(self):
        result = self.js("""
            const app = window.vantorineApp;
            const outcome = (promise) => promise.then((v) => 'resolves ' + JSON.stringify(v),
                                                      (e) => 'rejects ' + e);
            return [await outcome(app.openWindow()), await outcome(app.openWindow(null)),
                    await outcome(app.openExternal(42)),
                    await outcome(window.__channel.invoke('app_open_external', {}))];
        """)
        self.assertEqual(result["value"], [
            "rejects command app_open_window needs the argument path",
            "rejects command app_open_window needs path as a string, not null",
            "rejects command app_open_external needs url as a string, not a number",
            "rejects command app_open_external needs the argument url",
        ])
        self.assertEqual(len(self.r.reports("load")), 1)

    def test_extra_arguments_are_ignored(self):
        self.assertEqual(self.call("window.vantorineApp.auth.state('x', 1)"), "resolves null")
        self.assertEqual(self.call("window.vantorineApp.connect.status({ a: 1 })"),
                         'resolves "missing"')


class SignIn(SitePage):
    def test_start_sets_a_state_and_opens_the_sign_in_page_in_the_browser(self):
        app = "window.vantorineApp.auth"
        self.assertEqual(self.call(f"{app}.state()"), "resolves null")
        self.assertEqual(self.call(f"{app}.start()"), "resolves null")
        first = json.loads(self.call(f"{app}.state()").removeprefix("resolves "))
        self.assertRegex(first, r"^[0-9a-f]{64}$")
        expected = [f"{self.r.origin}/desktop/sign-in?state={first}&scheme=vantorine"]
        wait_until(lambda: self.r.browser_calls() == expected, 20, what="the browser")
        self.assertIn("sign-in: opening the browser", self.r.log_messages())
        self.assertEqual(self.call(f"{app}.take()"), "resolves null")

        self.assertEqual(self.call(f"{app}.start()"), "resolves null")
        second = json.loads(self.call(f"{app}.state()").removeprefix("resolves "))
        self.assertNotEqual(second, first)
        expected.append(f"{self.r.origin}/desktop/sign-in?state={second}&scheme=vantorine")
        wait_until(lambda: self.r.browser_calls() == expected, 20, what="the browser")


class WithoutABrowser(SitePage):
    # No xdg-open on the program's PATH: the browser opener cannot start.
    app_env = {"PATH": "/nonexistent"}

    def test_the_openers_error_reaches_the_page_and_the_sign_in_stays_pending(self):
        result = self.call("window.vantorineApp.auth.start()")
        state = json.loads(self.call("window.vantorineApp.auth.state()").removeprefix("resolves "))
        self.assertEqual(result, f"rejects couldn't open {self.r.origin}/desktop/sign-in?"
                                 f"state={state}&scheme=vantorine: {NO_OPENER}")
        self.assertEqual(self.call("window.vantorineApp.openExternal(' HTTPS://Example.ORG/a b')"),
                         f"rejects couldn't open https://example.org/a%20b: {NO_OPENER}")
        self.assertEqual(self.r.log_messages()[1:], ["sign-in: opening the browser"])


class Links(SitePage):
    def test_open_external_answers_its_texts_and_logs_nothing(self):
        cases = {
            "not a url": "rejects not a URL: not a url",
            " /relative ": "rejects not a URL:  /relative ",
            "https://example.org:99999/": "rejects not a URL: https://example.org:99999/",
            "MAILTO:Team@Example.org": "rejects not opening mailto:Team@Example.org: "
                                       "not a web page",
            "file:///etc/passwd": "rejects not opening file:///etc/passwd: not a web page",
            " HTTPS://Example.ORG/a b?q=1#f": "resolves null",
            f"{self.r.origin}/dashboard": "resolves null",
        }
        for url, answer in cases.items():
            with self.subTest(url=url):
                self.assertEqual(self.call(f"window.vantorineApp.openExternal({json.dumps(url)})"),
                                 answer)
        # Each address has a browser process of its own, so they may arrive in either order.
        expected = sorted(["https://example.org/a%20b?q=1#f", f"{self.r.origin}/dashboard"])
        wait_until(lambda: sorted(self.r.browser_calls()) == expected, 20, what="the browser")
        self.assertEqual(len(self.r.log_messages()), 1)  # the start-up line alone

    def test_open_window_refuses_paths_that_are_not_app_pages(self):
        for path in ["//dashboard", "dashboard", "/", "/settings", "/Dashboard", ""]:
            with self.subTest(path=path):
                self.assertEqual(
                    self.call(f"window.vantorineApp.openWindow({json.dumps(path)})"),
                    f"rejects not a page of the app: {path}")
        # A window that opens now is the only other one.
        self.assertEqual(self.call("window.vantorineApp.openWindow('/welcome')"),
                         "resolves null")
        self.r.wait_page("/welcome")
        self.assertEqual(len(self.r.reports("load")), 2)

    def test_open_window_opens_a_window_even_where_one_shows_the_page(self):
        self.assertEqual(self.call("window.vantorineApp.openWindow('/dashboard')"),
                         "resolves null")
        again = self.r.wait_page("/dashboard", count=2)
        self.assertNotEqual(again["page"], self.page["page"])
        self.assertTrue(again["bridge"])
        self.assertEqual(self.call("window.vantorineApp.openWindow('/machines/7?tab=2#top')"),
                         "resolves null")
        page = self.r.wait_page("/machines/7")
        self.assertEqual(page["href"], f"{self.r.origin}/machines/7?tab=2#top")
        self.assertEqual(page["info"], INFO)


class Windows(SitePage):
    def test_toggle_maximize_twice_returns_to_the_start_state(self):
        window = "window.vantorineApp.window"
        self.assertEqual(self.call(f"{window}.isMaximized()"), "resolves false")
        self.assertEqual(self.call(f"{window}.toggleMaximize()"), "resolves null")
        wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in window_state(), 20,
                   what="the window manager to maximise the window")
        self.assertEqual(self.call(f"{window}.isMaximized()"), "resolves true")
        self.assertEqual(self.call(f"{window}.toggleMaximize()"), "resolves null")
        wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" not in window_state(), 20,
                   what="the window manager to restore the window")
        self.assertEqual(self.call(f"{window}.isMaximized()"), "resolves false")

    def test_window_commands_act_on_the_calling_window(self):
        self.assertEqual(self.call("window.vantorineApp.openWindow('/welcome')"), "resolves null")
        second = self.r.wait_page("/welcome")["page"]
        self.assertEqual(self.call("window.vantorineApp.window.toggleMaximize()", second),
                         "resolves null")
        self.assertEqual(self.call("window.vantorineApp.window.isMaximized()", second),
                         "resolves true")
        self.assertEqual(self.call("window.vantorineApp.window.isMaximized()"), "resolves false")

    def test_minimize(self):
        self.assertEqual(self.call("window.vantorineApp.window.minimize()"), "resolves null")
        wait_until(lambda: "_NET_WM_STATE_HIDDEN" in window_state(), 20,
                   what="the window manager to minimise the window")

    def test_close_runs_the_close_sequence(self):
        self.assertEqual(self.call("window.vantorineApp.window.close()"), "resolves null")
        self.r.wait_report(lambda r: r.get("page") == self.page["page"], event="pagehide")
        # The last window went, so the program ends.
        self.assertEqual(self.wait_exit(), 0)


class UpdatesAndCompanion(SitePage):
    def test_no_update_waits(self):
        self.assertEqual(self.call("window.vantorineApp.updates.ready()"), "resolves null")

    def test_install_with_nothing_waiting_logs_and_exits_with_0(self):
        # The answer races the program's exit, so only the exit is waited for.
        self.r.run_js(self.page["page"], "window.vantorineApp.updates.install(); return 1;")
        self.assertEqual(self.wait_exit(), 0)
        self.assertEqual(self.r.log_messages()[1:], ["app updates: installing"])

    def test_the_companion_app_is_missing_and_not_found(self):
        # Nothing in this run's own data folder: neither program nor daemon.
        self.assertEqual(self.call("window.vantorineApp.connect.status()"),
                         'resolves "missing"')
        self.assertEqual(self.call("window.vantorineApp.connect.open()"),
                         "rejects Vantorine Connect isn't on this computer")
        self.assertEqual(self.r.log_messages()[1:], ["opening Vantorine Connect"])


class PagesThatAreNotTheSite(EndToEnd):
    def test_the_start_page_has_no_bridge_and_every_command_is_refused(self):
        inspector = Inspector()
        self.r.start_app(env=inspector.environment())  # no site: the start page stays
        start_page = "app://localhost/index.html"
        result = inspector.run(start_page, "const answers = (async () => {" + raw_calls(COMMANDS)
                               + "})(); return [location.href, typeof window.vantorineApp,"
                               " await answers];")
        # The site's capability covers the start page, so the commands reach
        # the application, whose site-page check refuses each.
        self.assertEqual(result["value"], [start_page, "undefined",
                                           {command: f"rejects {REFUSED}" for command in COMMANDS}])
        self.assertIsNone(self.r.apps[0].poll())
        self.assertEqual(len(self.r.log_messages()), 1)  # the start-up line alone
        self.assertEqual(self.r.browser_calls(), [])

    def test_a_blank_page_has_no_bridge_and_the_shell_refuses_its_commands(self):
        inspector = Inspector()
        self.r.start_site()
        self.r.start_app(env=inspector.environment())
        page = self.r.wait_page("/dashboard")
        self.r.run_js(page["page"], "setTimeout(() => { location.href = 'about:blank'; }, 200);")
        result = inspector.run("about:blank", "const answers = (async () => {"
                               + raw_calls(COMMANDS) + "})(); return [location.origin,"
                               " typeof window.vantorineApp, await answers];")
        self.assertEqual(result["value"], ["null", "undefined", {
            command: f"rejects command {command} is not allowed on about:blank"
            for command in COMMANDS}])


def window_state(title="Vantorine"):
    """_NET_WM_STATE of the program's window, as xprop shows it."""
    found = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], capture_output=True,
                           text=True, timeout=20).stdout.split()
    states = []
    for window in found:
        states.append(subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"],
                                     capture_output=True, text=True, timeout=20).stdout)
    return "\n".join(states)


if __name__ == "__main__":
    import unittest
    unittest.main()
