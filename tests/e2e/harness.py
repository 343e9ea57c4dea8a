"""Runs the real program against the local test site and reads what happened.

Each `Run` gets a home directory of its own (so the log, the window-state file
and the single-instance socket are the test's), empty XDG data directories and
a `$BROWSER` recorder (so the system browser is a file of addresses), and the
test site on the port that the end-to-end build was built for.

The environment names the program and the site:
  VANTORINE_E2E_APP   the program built for the test site
  VANTORINE_E2E_PORT  the test site's port
  VANTORINE_E2E_SHOTS where screenshots go (optional)

In a sanitizer build ctest sets ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS or
TSAN_OPTIONS: each program then writes its reports into the run's folder (UBSan
to the program's standard error there), the run closes its windows as a user
would (so that the leak check at exit runs), and any report fails the test.
"""
import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
SITE_SERVER = os.path.join(TESTS, "site", "server.py")
BROWSER_RECORDER = os.path.join(TESTS, "support", "browser-recorder")
IDENTIFIER = "app.vantorine.desktop"
# The sanitizers' settings; LSAN_OPTIONS has no log of its own (under ASan its
# reports go where ASan's go).
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def sanitized():
    return any(os.environ.get(name) for name in SANITIZER_OPTIONS)


def wait_until(check, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class Run:
    def __init__(self):
        self.app_path = os.environ["VANTORINE_E2E_APP"]
        self.port = int(os.environ["VANTORINE_E2E_PORT"])
        self.origin = f"http://127.0.0.1:{self.port}"
        self.root = tempfile.mkdtemp(prefix="vantorine-e2e-")
        self.home = os.path.join(self.root, "home")
        self.data_home = os.path.join(self.home, ".local", "share")
        self.config_home = os.path.join(self.home, ".config")
        self.runtime_dir = os.path.join(self.root, "runtime")
        self.empty_data_dirs = os.path.join(self.root, "data-dirs")
        for path in (self.data_home, self.config_home, self.runtime_dir, self.empty_data_dirs):
            os.makedirs(path, mode=0o700, exist_ok=True)
        # The system's data without its applications: GTK and WebKit find their
        # schemas and icons, xdg-open finds no handler and falls back to $BROWSER.
        for name in ("glib-2.0", "mime", "icons", "themes"):
            if os.path.isdir(os.path.join("/usr/share", name)):
                os.symlink(os.path.join("/usr/share", name),
                           os.path.join(self.empty_data_dirs, name))
        self.browser_record = os.path.join(self.root, "browser.txt")
        self.reports_path = os.path.join(self.root, "reports.jsonl")
        self.sanitizer_logs = os.path.join(self.root, "sanitizer")
        os.makedirs(self.sanitizer_logs)
        self.site_process = None
        self.apps = []

    # The test site.
    def start_site(self):
        self.site_process = subprocess.Popen(
            [sys.executable, SITE_SERVER, "--port", str(self.port), "--reports",
             self.reports_path],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self._site_answers, 10, what="the test site")
        time.sleep(0.2)
        if self.site_process.poll() is not None:
            raise AssertionError(f"the test site could not start on port {self.port}: is "
                                 "another one running?")

    def stop_site(self):
        if self.site_process:
            self.site_process.terminate()
            self.site_process.wait(5)
            self.site_process = None

    def _site_answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def reports(self, event=None):
        try:
            with open(self.reports_path, encoding="utf-8") as f:
                records = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            records = []
        return [r for r in records if event is None or r.get("event") == event]

    def wait_report(self, predicate=lambda r: True, event=None, timeout=30, count=1):
        def found():
            matching = [r for r in self.reports(event) if predicate(r)]
            return matching if len(matching) >= count else None
        return self.wait(found, timeout, f"{count} report(s) of {event}")[count - 1]

    def wait_page(self, path=None, timeout=30, count=1):
        """The load report of a site page (whose path starts with `path`)."""
        def matches(record):
            href = record.get("href", "")
            return path is None or href.startswith(self.origin + path)
        return self.wait_report(matches, event="load", timeout=timeout, count=count)

    def run_js(self, page, body, timeout=20):
        """Runs `body` as an async function body in the site page `page`."""
        script_id = uuid.uuid4().hex
        request = urllib.request.Request(
            f"{self.origin}/queue?page={page}", data=f"//{script_id}\n{body}".encode(),
            method="POST")
        urllib.request.urlopen(request, timeout=5).read()
        result = self.wait_report(lambda r: r.get("id") == script_id, event="result",
                                  timeout=timeout)
        return result

    # The program.
    def environment(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("VANTORINE_")}
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_DATA_DIRS": self.empty_data_dirs,
            "BROWSER": BROWSER_RECORDER,
            "BROWSER_RECORD": self.browser_record,
            "WEBKIT_A11Y_BUS_ADDRESS": "",
            "NO_AT_BRIDGE": "1",
        })
        for name in SANITIZER_OPTIONS:
            if os.environ.get(name):
                env[name] = (os.environ[name] + ":log_path="
                             + os.path.join(self.sanitizer_logs, "report"))
        env.update(extra or {})
        return env

    def start_app(self, *args, env=None):
        with open(os.path.join(self.root, f"app-{len(self.apps)}.stderr"), "wb") as log:
            process = subprocess.Popen([self.app_path, *args], env=self.environment(env),
                                       stdout=log, stderr=subprocess.STDOUT)
        self.apps.append(process)
        return process

    def log_path(self):
        return os.path.join(self.data_home, IDENTIFIER, "logs", "app.log")

    def log_messages(self):
        try:
            with open(self.log_path(), encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [line.split("] ", 1)[1] for line in lines if "] " in line]

    def wait_log(self, message, timeout=20):
        return self.wait(lambda: message in self.log_messages(), timeout, f"log line {message!r}")

    def wait(self, check, timeout, what):
        """wait_until, with the end of the program's log in its failure: the
        run's folder, and the log with it, is gone once the test ends."""
        try:
            return wait_until(check, timeout, what=what)
        except AssertionError as error:
            tail = "\n".join(self.log_messages()[-20:]) or "(nothing)"
            raise AssertionError(f"{error}\nthe program's log ends with:\n{tail}") from None

    def browser_calls(self):
        try:
            with open(self.browser_record, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stderr_of(self, index=0):
        with open(os.path.join(self.root, f"app-{index}.stderr"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()

    def screenshot(self, name):
        folder = os.environ.get("VANTORINE_E2E_SHOTS")
        if not folder or not shutil.which("import"):
            return None
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        subprocess.run(["import", "-window", "root", path], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        return path

    def sanitizer_reports(self):
        """What the sanitizers reported in this run's programs."""
        texts = []
        for path in sorted(glob.glob(os.path.join(self.sanitizer_logs, "report*"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                texts.append(f"{path}:\n{f.read()}")
        # GCC's UBSan runtime ignores log_path: its reports go to the
        # program's standard error, each opening with "runtime error:".
        for path in sorted(glob.glob(os.path.join(self.root, "app-*.stderr"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
            first = next((i for i, line in enumerate(lines) if ": runtime error: " in line), None)
            if first is not None:
                texts.append(f"{path}:\n" + "\n".join(lines[first:first + 40]))
        return "\n".join(texts)

    def close_windows(self, process, timeout=60):
        """Closes the program's windows through the window manager, as a user
        would, so that it ends on its own; True once it has."""
        deadline = time.monotonic() + timeout
        misses = 0
        while process.poll() is None and time.monotonic() < deadline and misses < 3:
            try:
                found = subprocess.run(
                    ["xdotool", "search", "--onlyvisible", "--pid", str(process.pid)],
                    check=False, capture_output=True, text=True, timeout=20).stdout.split()
                if found:
                    subprocess.run(["xdotool", "windowactivate", "--sync", found[0],
                                    "key", "alt+F4"],
                                   check=False, capture_output=True, timeout=20)
            except subprocess.TimeoutExpired:
                found = []
            misses = 0 if found else misses + 1
            try:
                process.wait(2)
            except subprocess.TimeoutExpired:
                pass
        return process.poll() is not None

    def close(self):
        try:
            for process in self.apps:
                if process.poll() is None and sanitized():
                    self.close_windows(process)
                if process.poll() is None:
                    process.send_signal(signal.SIGTERM)
                    try:
                        process.wait(5)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        process.wait()
            self.stop_site()
            reports = self.sanitizer_reports()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)
        if reports:
            raise AssertionError("the sanitizers reported:\n" + reports)


class EndToEnd(unittest.TestCase):
    """A test case with a fresh `Run`, closed after each test."""

    def setUp(self):
        self.run_ = Run()
        self.addCleanup(self.run_.close)

    @property
    def r(self):
        return self.run_
