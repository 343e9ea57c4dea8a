"""The companion app from a site page: `connect.status()` and `connect.open()`
against program files and a daemon of the test's own.

The daemon is a small HTTP server in this process on 127.0.0.1 that answers
/api/health with a process identifier (this process's, unless told another),
optionally late or with an HTTP error. The program files are small scripts
that record how they were started.
"""
import json
import os
import shutil
import stat
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness import EndToEnd, wait_until
from test_bridge import Inspector, SitePage, raw_calls

UPPER = "Vantorine Connect.exe"
LOWER = "vantorine-connect.exe"
NOT_HERE = "rejects Vantorine Connect isn't on this computer"
REFUSED = "only the site's pages may ask"
STATUS = "window.vantorineApp.connect.status()"
OPEN = "window.vantorineApp.connect.open()"


class Daemon:
    """A companion daemon stand-in: answers GET /api/health with {"pid": pid}."""

    def __init__(self, pid=None, delay=0.0, status=200):
        self.pid = os.getpid() if pid is None else pid
        self.requests = []
        daemon = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, fmt, *args):
                pass

            def do_GET(self):
                daemon.requests.append(self.path)
                if self.path == "/api/health":
                    time.sleep(delay)
                    code, body = status, json.dumps({"status": "ok", "pid": daemon.pid})
                else:
                    code, body = 404, "not found"
                data = body.encode()
                try:
                    self.send_response(code)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except OSError:
                    pass  # the app stopped listening

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None


class Companion(SitePage):
    """The program runs with VANTORINE_CONNECT_HOME and LOCALAPPDATA in
    folders of the test's own."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vantorine-connect-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.connect_home = os.path.join(self.folder, "connect-home")
        self.local = os.path.join(self.folder, "local")
        self.programs = os.path.join(self.local, "Vantorine Connect")
        self.starts = os.path.join(self.folder, "starts.txt")
        os.makedirs(self.connect_home)
        os.makedirs(self.programs)
        self.app_env = {"VANTORINE_CONNECT_HOME": self.connect_home, "LOCALAPPDATA": self.local,
                        "CONNECT_TEST_MARK": "from-the-app"}
        super().setUp()

    # What the test puts in place.
    def daemon(self, **kwargs):
        daemon = Daemon(**kwargs)
        self.addCleanup(daemon.stop)
        return daemon

    def daemon_file(self, content, home=None):
        text = content if isinstance(content, str) else json.dumps(content)
        with open(os.path.join(home or self.connect_home, "daemon.json"), "w",
                  encoding="utf-8") as f:
            f.write(text)

    def program(self, name, folder=None, executable=True):
        """A program file that appends "{name}|{argument count}|{working
        directory}|{CONNECT_TEST_MARK}" to the starts file."""
        path = os.path.join(folder or self.programs, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n"
                    f"printf '%s|%s|%s|%s\\n' \"$(basename \"$0\")\" \"$#\" \"$(pwd -P)\" "
                    f"\"${{CONNECT_TEST_MARK:-}}\" >> '{self.starts}'\n")
        os.chmod(path, 0o755 if executable else 0o644)
        return path

    def started(self):
        try:
            with open(self.starts, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def zombies(self):
        """The program's children that ended and were not reaped."""
        parent = self.r.apps[0].pid
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[0] == "Z" and int(fields[1]) == parent:
                found.append(int(entry))
        return found


class Status(Companion):
    def test_running_installed_and_missing_each_when_they_should(self):
        self.assertEqual(self.call(STATUS), 'resolves "missing"')
        self.program(LOWER)
        self.assertEqual(self.call(STATUS), 'resolves "installed"')

        live = self.daemon()
        self.daemon_file({"pid": live.pid, "url": live.url})
        self.assertEqual(self.call(STATUS), 'resolves "running"')
        self.assertEqual(live.requests, ["/api/health"])
        # The array form of the daemon file, and an address with a path.
        self.daemon_file([live.pid, live.url + "some/where?x=1"])
        self.assertEqual(self.call(STATUS), 'resolves "running"')
        self.assertEqual(live.requests, ["/api/health"] * 2)

        os.remove(os.path.join(self.programs, LOWER))
        self.assertEqual(self.call(STATUS), 'resolves "running"')
        live.stop()
        self.assertEqual(self.call(STATUS), 'resolves "missing"')

    def test_a_daemon_that_is_not_the_files_is_not_running(self):
        self.program(UPPER)
        cases = [
            ("another pid", Daemon(pid=os.getpid() + 1), None, "installed"),
            ("an HTTP error with the right pid", Daemon(status=500), None, "running"),
            ("localhost", Daemon(), "http://localhost:{port}/", "installed"),
            ("https", Daemon(), "https://127.0.0.1:{port}/", "installed"),
            ("IPv6 loopback", Daemon(), "http://[::1]:{port}/", "installed"),
        ]
        for name, daemon, address, expected in cases:
            self.addCleanup(daemon.stop)
            with self.subTest(name):
                url = (address or daemon.url).format(port=daemon.port)
                self.daemon_file({"pid": os.getpid(), "url": url})
                self.assertEqual(self.call(STATUS), f'resolves "{expected}"')
                # A refused address gets no request at all.
                self.assertEqual(daemon.requests, [] if address else ["/api/health"])

    def test_a_daemon_file_that_is_not_valid_counts_as_no_daemon(self):
        live = self.daemon()
        good = {"pid": live.pid, "url": live.url}
        cases = {
            "a duplicate key": '{"pid": %d, "url": "%s", "pid": %d}' % (live.pid, live.url,
                                                                        live.pid),
            "trailing text": json.dumps(good) + " and more",
            "a pid out of range": json.dumps({"pid": 4294967296, "url": live.url}),
            "no url": json.dumps({"pid": live.pid}),
            "not JSON": "pid=1",
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.daemon_file(text)
                self.assertEqual(self.call(STATUS), 'resolves "missing"')
        self.assertEqual(live.requests, [])
        self.daemon_file(good)
        self.assertEqual(self.call(STATUS), 'resolves "running"')

    def test_a_slow_daemon_delays_only_its_own_answer(self):
        slow = self.daemon(delay=1.5)
        self.daemon_file({"pid": slow.pid, "url": slow.url})
        # The page asks and, without waiting, keeps the answer and its delay.
        self.js(f"""
            const asked = performance.now();
            window.__slow = {STATUS}.then((value) => ({{
                value, seconds: (performance.now() - asked) / 1000 }}));
            return null;""")
        wait_until(lambda: slow.requests == ["/api/health"], 10,
                   what="the health request to reach the daemon")
        # While that request waits, other commands answer: one at once, one
        # that runs as a task on the same runtime.
        os.remove(os.path.join(self.connect_home, "daemon.json"))
        result = self.js(f"""
            const order = [];
            window.__slow.then((slow) => order.push("slow " + slow.value));
            order.push("state " + JSON.stringify(await window.vantorineApp.auth.state()));
            order.push("status " + await {STATUS});
            const slow = await window.__slow;
            return {{ order, seconds: slow.seconds }};""")
        self.assertEqual(result["value"]["order"],
                         ["state null", "status missing", "slow missing"])
        # An answer after 1.5 s would have said "running": the wait was cut
        # off before.
        print(f"\nslow daemon: status answered after {result['value']['seconds']:.3f} s",
              flush=True)


class Open(Companion):
    def test_starts_the_program_preferring_its_first_name(self):
        self.program(LOWER)
        self.program(UPPER)
        live = self.daemon()
        self.daemon_file({"pid": live.pid, "url": live.url})
        self.assertEqual(self.call(OPEN), "resolves null")
        here = os.path.realpath(os.getcwd())
        wait_until(lambda: self.started() == [f"{UPPER}|0|{here}|from-the-app"], 20,
                   what="the program to start")
        # The daemon is not looked at when the program is there.
        self.assertEqual(live.requests, [])
        self.assertEqual(self.r.browser_calls(), [])
        # A second open starts it again; the other name once the first is gone.
        self.assertEqual(self.call(OPEN), "resolves null")
        os.remove(os.path.join(self.programs, UPPER))
        self.assertEqual(self.call(OPEN), "resolves null")
        wait_until(lambda: self.started()[1:] == [f"{UPPER}|0|{here}|from-the-app",
                                                  f"{LOWER}|0|{here}|from-the-app"], 20,
                   what="the programs to start")
        self.assertEqual(self.r.log_messages()[1:], ["opening Vantorine Connect"] * 3)
        # Each started program ended and was reaped.
        wait_until(lambda: not self.zombies(), 20, what="the ended programs to be reaped")

    def test_a_program_that_cannot_start_is_reported(self):
        path = self.program(UPPER, executable=False)
        self.assertEqual(self.call(OPEN), f"rejects couldn't start {path}: Permission denied")
        self.assertEqual(self.started(), [])

    def test_with_only_a_daemon_its_address_opens_in_the_browser(self):
        live = self.daemon()
        address = f"http://127.0.0.1:{live.port}/ui?tab=machines"
        self.daemon_file({"pid": live.pid, "url": address})
        self.assertEqual(self.call(OPEN), "resolves null")
        wait_until(lambda: self.r.browser_calls() == [address], 20, what="the browser")
        self.assertEqual(live.requests, ["/api/health"])

    def test_with_neither_it_is_not_on_this_computer(self):
        self.assertEqual(self.call(OPEN), NOT_HERE)
        other = self.daemon(pid=os.getpid() + 1)
        self.daemon_file({"pid": os.getpid(), "url": other.url})
        self.assertEqual(self.call(OPEN), NOT_HERE)
        self.assertEqual(self.r.browser_calls(), [])
        self.assertEqual(self.r.log_messages()[1:], ["opening Vantorine Connect"] * 2)


class WhereItLooks(EndToEnd):
    def test_without_localappdata_the_user_data_folder_not_the_working_directory(self):
        self.r.start_site()
        # The program starts in a folder that holds a program and a daemon file
        # of the kind the lookups look for.
        folder = tempfile.mkdtemp(prefix="vantorine-cwd-")
        self.addCleanup(shutil.rmtree, folder, True)
        record = os.path.join(folder, "starts.txt")
        os.makedirs(os.path.join(folder, "Vantorine Connect"))
        os.makedirs(os.path.join(folder, "Vantorine", "Launcher"))
        program = os.path.join(folder, "Vantorine Connect", UPPER)
        with open(program, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\necho started >> '{record}'\n")
        os.chmod(program, 0o755)
        live = Daemon()
        self.addCleanup(live.stop)
        with open(os.path.join(folder, "Vantorine", "Launcher", "daemon.json"), "w",
                  encoding="utf-8") as f:
            json.dump({"pid": live.pid, "url": live.url}, f)

        here = os.getcwd()
        os.chdir(folder)
        try:
            self.r.start_app()
        finally:
            os.chdir(here)
        page = self.r.wait_page("/dashboard")["page"]

        def call(expression):
            return self.r.run_js(page, f"return await ({expression}).then("
                                 "(v) => 'resolves ' + JSON.stringify(v), (e) => 'rejects ' + e);"
                                 )["value"]

        self.assertEqual(call(STATUS), 'resolves "missing"')
        self.assertEqual(call(OPEN), NOT_HERE)
        self.assertFalse(os.path.exists(record))
        self.assertEqual(live.requests, [])
        # The same files in the user's data folder are found.
        os.makedirs(os.path.join(self.r.data_home, "Vantorine Connect"))
        shutil.copy(program, os.path.join(self.r.data_home, "Vantorine Connect", UPPER))
        self.assertEqual(call(STATUS), 'resolves "installed"')
        os.makedirs(os.path.join(self.r.data_home, "Vantorine", "Launcher"))
        shutil.copy(os.path.join(folder, "Vantorine", "Launcher", "daemon.json"),
                    os.path.join(self.r.data_home, "Vantorine", "Launcher", "daemon.json"))
        self.assertEqual(call(STATUS), 'resolves "running"')
        self.assertEqual(call(OPEN), "resolves null")
        wait_until(lambda: os.path.exists(record), 20, what="the program to start")


class PagesThatAreNotTheSite(EndToEnd):
    def test_the_start_page_is_refused_and_nothing_is_looked_up(self):
        folder = tempfile.mkdtemp(prefix="vantorine-connect-")
        self.addCleanup(shutil.rmtree, folder, True)
        programs = os.path.join(folder, "Vantorine Connect")
        os.makedirs(programs)
        record = os.path.join(folder, "starts.txt")
        path = os.path.join(programs, UPPER)
        with open(path, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\necho started >> '{record}'\n")
        os.chmod(path, stat.S_IRWXU)
        live = Daemon()
        self.addCleanup(live.stop)
        with open(os.path.join(folder, "daemon.json"), "w", encoding="utf-8") as f:
            json.dump({"pid": live.pid, "url": live.url}, f)

        inspector = Inspector()
        # No site: the window stays on the start page, another origin.
        self.r.start_app(env={**inspector.environment(), "LOCALAPPDATA": folder,
                              "VANTORINE_CONNECT_HOME": folder})
        commands = ["app_connect_status", "app_connect_open"]
        result = inspector.run("app://localhost/index.html", raw_calls(commands))
        self.assertEqual(result["value"], {command: f"rejects {REFUSED}" for command in commands})
        self.assertEqual(live.requests, [])
        self.assertFalse(os.path.exists(record))
        self.assertEqual(len(self.r.log_messages()), 1)  # the start-up line alone


if __name__ == "__main__":
    import unittest
    unittest.main()
