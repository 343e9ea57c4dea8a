"""Updates end to end: the real program, run from a bundle directory of its
own, finds a newer release on a local HTTPS feed, downloads and checks it, tells
the pages, and installs it when a page asks or when it quits.

The feed is served by this test over HTTPS with a certificate made for the run;
only the program's environment trusts it (SSL_CERT_FILE). Releases are signed
with the test-only key of tests/fixtures, the key that the end-to-end program
is built to trust.
"""
import base64
import gzip
import http.server
import io
import json
import os
import platform
import shutil
import ssl
import subprocess
import tarfile
import threading
import time
import unittest

from harness import EndToEnd, sanitized, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures")
SECRET_KEY = os.path.join(FIXTURES, "test-only-update-key.key")
RUNNING_VERSION = "0.1.0"
NEW_VERSION = "0.2.0"
MARKER = "release.txt"


def release_tool():
    """vantorine-release of the same build as the program under test."""
    named = os.environ.get("VANTORINE_E2E_RELEASE_TOOL")
    if named:
        return named
    build = os.path.dirname(os.path.dirname(os.environ["VANTORINE_E2E_APP"]))
    return os.path.join(build, "tools", "vantorine-release", "vantorine-release")


class Feed:
    """A static HTTPS file server for one folder. The feed document is held
    back until `open()`, so that a test decides when the program finds it."""

    def __init__(self, root, folder):
        self.folder = folder
        self.cert = os.path.join(root, "feed-cert.pem")
        key = os.path.join(root, "feed-key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", self.cert],
                       check=True, capture_output=True, timeout=60)
        self.requests = []
        self.opened = threading.Event()
        self.released = threading.Event()
        # How the feed document is answered: "file" (the document), "silent"
        # (never), "trickle" (a byte every half second), or a URL to redirect to.
        self.answer = "file"
        feed = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=feed.folder, **kwargs)

            def do_GET(self):
                feed.requests.append(self.path.split("?", 1)[0])
                if self.path.startswith("/latest.json"):
                    feed.opened.wait(60)
                    if feed.answer == "silent":
                        feed.released.wait(300)
                        return
                    if feed.answer == "trickle":
                        self.send_response(200)
                        self.send_header("Content-Type", "application/json")
                        self.send_header("Content-Length", "100000")
                        self.end_headers()
                        try:
                            while not feed.released.wait(0.5):
                                self.wfile.write(b" ")
                                self.wfile.flush()
                        except OSError:
                            pass
                        return
                    if feed.answer != "file":
                        self.send_response(302)
                        self.send_header("Location", feed.answer)
                        self.send_header("Content-Length", "0")
                        self.end_headers()
                        return
                super().do_GET()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def open(self):
        self.opened.set()

    def close(self):
        self.opened.set()
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


def make_bundle(folder, version):
    """A bundle folder: the program and a marker naming its release."""
    os.makedirs(folder)
    shutil.copy2(os.environ["VANTORINE_E2E_APP"], os.path.join(folder, "vantorine-e2e"))
    shutil.copy2(os.environ["VANTORINE_E2E_APP"] + "-gui", os.path.join(folder, "vantorine-e2e-gui"))
    with open(os.path.join(folder, MARKER), "w", encoding="utf-8") as f:
        f.write(version + "\n")


class UpdatesBase(EndToEnd):
    """The installed bundle, a newer signed release and its feed."""

    def setUp(self):
        super().setUp()
        root = self.r.root
        # The installed bundle: the program runs from here, so that this
        # folder is what an installation replaces.
        self.bundle = os.path.join(root, "installed", "Vantorine")
        make_bundle(self.bundle, RUNNING_VERSION)
        self.r.app_path = os.path.join(self.bundle, "vantorine-e2e")
        # The release: a newer bundle, packed and signed, with its feed document.
        self.published = os.path.join(root, "feed")
        os.makedirs(self.published)
        self.feed = Feed(root, self.published)
        self.addCleanup(self.feed.close)
        release = os.path.join(root, "release", "Vantorine")
        make_bundle(release, NEW_VERSION)
        arch = platform.machine()
        subprocess.run([release_tool(), "--bundle", release, "--version", NEW_VERSION,
                        "--secret-key", SECRET_KEY, "--base-url", self.feed.base,
                        "--platform", f"linux-{arch}-app", "--platform", f"linux-{arch}",
                        "--out", self.published],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        self.env = {"SSL_CERT_FILE": self.feed.cert,
                    "VANTORINE_APP_UPDATE_URL": self.feed.base + "/"}

    def start(self):
        self.r.start_site()
        self.r.start_app(env=self.env)
        return self.r.wait_page("/dashboard")

    def marker(self):
        with open(os.path.join(self.bundle, MARKER), encoding="utf-8") as f:
            return f.read().strip()

    def wait_exit(self, timeout=60):
        try:
            return self.r.apps[0].wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("the program did not exit")

    def call(self, page, expression):
        result = self.r.run_js(page["page"], f"return await ({expression}).then("
                               "(value) => 'resolves ' + JSON.stringify(value),"
                               "(error) => 'rejects ' + error);")
        self.assertNotIn("error", result)
        return result["value"]

    def download(self):
        """Starts the program, lets it find the release and waits until the
        page has been told."""
        page = self.start()
        self.assertEqual(self.call(page, "window.vantorineApp.updates.ready()"), "resolves null")
        self.feed.open()
        self.r.wait_report(lambda r: r.get("page") == page["page"],
                           event="vantorine-app:update")
        return page

    def sign(self, package, secret_key):
        """Signs `package` with `secret_key` and puts the signature into the
        feed document."""
        signature = os.path.join(self.r.root, "package.sig")
        subprocess.run(["minisign", "-S", "-s", secret_key, "-m", package, "-x", signature,
                        "-t", f"file:Vantorine.tar.gz\tversion:{NEW_VERSION}"],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        self.replace_signature(signature)

    def replace_signature(self, signature_file):
        """Puts another signature file into the feed document."""
        document_path = os.path.join(self.published, "latest.json")
        with open(document_path, encoding="utf-8") as f:
            document = json.load(f)
        with open(signature_file, "rb") as f:
            encoded = base64.b64encode(f.read()).decode()
        for entry in document.get("platforms", {}).values():
            entry["signature"] = encoded
        with open(document_path, "w", encoding="utf-8") as f:
            json.dump(document, f)


class Updates(UpdatesBase):
    def test_a_page_installs_the_downloaded_update_and_the_program_exits(self):
        page = self.download()
        self.assertIn(f"app updates: {NEW_VERSION} downloaded, installs on restart",
                      self.r.log_messages())
        self.assertEqual(self.call(page, "window.vantorineApp.updates.ready()"),
                         f'resolves "{NEW_VERSION}"')
        # Only the feed and the package were asked for, once each.
        self.assertEqual(self.feed.requests, ["/latest.json", "/Vantorine.tar.gz"])
        self.assertEqual(self.marker(), RUNNING_VERSION)

        # The answer races the program's exit, so only the exit is waited for.
        self.r.run_js(page["page"], "window.vantorineApp.updates.install(); return 1;")
        self.assertEqual(self.wait_exit(), 0)
        self.assertEqual(self.marker(), NEW_VERSION)
        self.assertTrue(os.access(os.path.join(self.bundle, "vantorine-e2e"), os.X_OK))
        messages = self.r.log_messages()
        self.assertIn("app updates: installing", messages)
        self.assertNotIn(f"app updates: installing {NEW_VERSION} on quit", messages)

    def test_quitting_installs_the_waiting_update(self):
        page = self.download()
        self.assertEqual(self.call(page, "window.vantorineApp.window.close()"), "resolves null")
        self.assertEqual(self.wait_exit(), 0)
        self.assertEqual(self.marker(), NEW_VERSION)
        messages = self.r.log_messages()
        self.assertIn(f"app updates: installing {NEW_VERSION} on quit", messages)
        self.assertNotIn("app updates: installing", messages)
        self.assertFalse([m for m in messages if m.startswith("couldn't install the update")])

    def test_a_failed_installation_keeps_the_update_and_quitting_tries_again(self):
        # A package that is signed as it should be but is not an archive:
        # the download passes, the unpacking fails.
        package = os.path.join(self.published, "Vantorine.tar.gz")
        with open(package, "wb") as f:
            f.write(b"not a compressed archive\n" * 64)
        self.sign(package, SECRET_KEY)
        page = self.download()
        outcome = self.call(page, "window.vantorineApp.updates.install()")
        self.assertTrue(outcome.startswith("rejects couldn't install the update: "), outcome)
        self.assertEqual(self.call(page, "window.vantorineApp.updates.ready()"),
                         f'resolves "{NEW_VERSION}"')
        self.assertEqual(self.marker(), RUNNING_VERSION)
        self.assertIsNone(self.r.apps[0].poll())

        self.assertEqual(self.call(page, "window.vantorineApp.window.close()"), "resolves null")
        self.assertEqual(self.wait_exit(), 0)
        self.assertEqual(self.marker(), RUNNING_VERSION)
        messages = self.r.log_messages()
        self.assertIn("app updates: installing", messages)
        self.assertIn(f"app updates: installing {NEW_VERSION} on quit", messages)
        failures = [m for m in messages if m.startswith("couldn't install the update: ")]
        self.assertEqual(len(failures), 1, messages)
        self.assertEqual("rejects " + failures[0], outcome)

    def test_a_release_signed_with_another_key_is_refused_and_nothing_waits(self):
        other_key = os.path.join(self.r.root, "other.key")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", other_key + ".pub", "-s", other_key],
                       check=True, capture_output=True, timeout=60)
        self.sign(os.path.join(self.published, "Vantorine.tar.gz"), other_key)
        page = self.start()
        self.feed.open()
        line = wait_until(lambda: [m for m in self.r.log_messages()
                                   if m.startswith("app updates: ")], 30,
                          what="the update pass to fail")[0]
        self.assertNotIn("downloaded", line)
        self.assertEqual(self.call(page, "window.vantorineApp.updates.ready()"), "resolves null")
        self.assertFalse(self.r.reports(event="vantorine-app:update"))

    def test_a_feed_that_is_not_trusted_is_logged_and_nothing_waits(self):
        del self.env["SSL_CERT_FILE"]
        page = self.start()
        self.feed.open()
        line = wait_until(lambda: [m for m in self.r.log_messages()
                                   if m.startswith("app updates: ")], 30,
                          what="the update pass to fail")[0]
        self.assertTrue(line.startswith(
            f"app updates: error sending request for url ({self.feed.base}/latest.json): "), line)
        self.assertEqual(self.call(page, "window.vantorineApp.updates.ready()"), "resolves null")


class PlainServer:
    """A plain-http server that records what it is asked and answers 404."""

    def __init__(self):
        self.requests = []
        plain = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                plain.requests.append(self.path)
                self.send_error(404)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def peak_memory_kib(pid):
    """The process's peak resident memory (VmHWM), in KiB."""
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/{pid}/status")


class TransfersEnd(UpdatesBase):
    """Feeds that stall, trickle or redirect end their round with a logged
    error, and the next round still comes (with short test-only limits)."""

    WINDOW = 2    # seconds of less than 1 KiB/s that end a transfer
    INTERVAL = 2  # seconds between rounds

    def setUp(self):
        super().setUp()
        self.env.update({"VANTORINE_TEST_LOW_SPEED_WINDOW": str(self.WINDOW),
                         "VANTORINE_TEST_UPDATE_INTERVAL": str(self.INTERVAL)})

    def failures(self):
        return [m for m in self.r.log_messages() if m.startswith("app updates: ")]

    def two_failed_rounds(self):
        self.start()
        self.feed.open()
        return wait_until(lambda: len(self.failures()) >= 2 and self.failures(), 60,
                          what="two update rounds to fail")

    def test_a_feed_that_never_answers_ends_each_round_with_an_error(self):
        self.feed.answer = "silent"
        lines = self.two_failed_rounds()
        self.assert_too_slow(lines[:2])
        self.assertGreaterEqual(self.feed.requests.count("/latest.json"), 2)

    def test_a_feed_that_trickles_ends_each_round_with_an_error(self):
        self.feed.answer = "trickle"
        lines = self.two_failed_rounds()
        self.assert_too_slow(lines[:2])

    def assert_too_slow(self, lines):
        for line in lines:
            self.assertTrue(line.startswith("app updates: error "), line)
            self.assertIn(f"url ({self.feed.base}/latest.json): Operation too slow. Less than "
                          f"1024 bytes/sec transferred the last {self.WINDOW} seconds", line)

    def test_a_redirect_to_plain_http_is_refused(self):
        plain = PlainServer()
        self.addCleanup(plain.close)
        self.feed.answer = plain.base + "/latest.json"
        lines = self.two_failed_rounds()
        for line in lines[:2]:
            self.assertTrue(line.startswith("app updates: error "), line)
            self.assertIn(f"url ({self.feed.base}/latest.json): Protocol \"http\" not supported",
                          line)
        self.assertEqual(plain.requests, [])
        self.assertNotIn("/Vantorine.tar.gz", self.feed.requests)


class LargePackages(UpdatesBase):
    def test_a_1_gib_package_downloads_and_verifies_in_bounded_memory(self):
        package = os.path.join(self.published, "Vantorine.tar.gz")
        block = os.urandom(1 << 20)
        with open(package, "wb") as f:
            for _ in range(1024):
                f.write(block)
        self.sign(package, SECRET_KEY)
        page = self.start()
        pid = self.r.apps[0].pid
        # The baseline: the program with its window open, before the download.
        self.call(page, "window.vantorineApp.updates.ready()")
        baseline = peak_memory_kib(pid)
        self.feed.open()
        self.r.wait_report(lambda r: r.get("page") == page["page"],
                           event="vantorine-app:update", timeout=300)
        peak = peak_memory_kib(pid)
        # ASan keeps freed blocks in quarantine (256 MiB by default) and adds
        # shadow memory, so the bound only means something in a plain build.
        if not sanitized():
            self.assertLessEqual(peak - baseline, 32 * 1024,
                                 f"peak {peak} KiB against a baseline of {baseline} KiB")
        self.assertIn(f"app updates: {NEW_VERSION} downloaded, installs on restart",
                      self.r.log_messages())
        # The package waits on disk, readable by its owner only.
        self.r.apps[0].kill()
        self.r.apps[0].wait(30)

    def test_another_window_answers_while_a_large_update_installs(self):
        # A large package that unpacks for a while and is refused at its very
        # last entry, so that the program keeps running when it is done.
        package = os.path.join(self.published, "Vantorine.tar.gz")
        line = b"".join(b"%08d some text that compresses, but not to nothing\n" % i
                        for i in range(16384))
        with gzip.open(package, "wb", compresslevel=1) as raw:
            with tarfile.open(fileobj=raw, mode="w|") as archive:
                for i in range(600):
                    info = tarfile.TarInfo(f"Vantorine/data/part{i:04d}.txt")
                    info.size = len(line)
                    archive.addfile(info, io.BytesIO(line))
                fifo = tarfile.TarInfo("Vantorine/pipe")
                fifo.type = tarfile.FIFOTYPE
                archive.addfile(fifo)
        self.sign(package, SECRET_KEY)
        page = self.download()
        self.call(page, "window.vantorineApp.openWindow('/p/abc')")
        other = self.r.wait_page("/p/abc")
        self.r.run_js(page["page"], """
            window.installed = null;
            window.installing = [Date.now(), null];
            window.vantorineApp.updates.install().then(
                () => { window.installed = 'resolved'; },
                (error) => { window.installed = 'rejected ' + error; }).finally(
                () => { window.installing[1] = Date.now(); });
            return 1;""")
        # Another window's commands, for a while longer than the installation
        # runs; each with the (wall-clock) time it was sent.
        samples = self.r.run_js(other["page"], """
            const samples = [];
            const end = performance.now() + 8000;
            while (performance.now() < end) {
                const sent = Date.now();
                const start = performance.now();
                await window.vantorineApp.updates.ready();
                samples.push([sent, performance.now() - start]);
                await new Promise((resolve) => setTimeout(resolve, 20));
            }
            return samples;""", timeout=60)["value"]
        began, ended = wait_until(
            lambda: self.r.run_js(page["page"], "return window.installing;")["value"][1]
            and self.r.run_js(page["page"], "return window.installing;")["value"], 120,
            what="the installation to end")
        during = [taken for sent, taken in samples if began <= sent <= ended]
        self.assertGreater(len(during), 10, (began, ended, samples))
        self.assertLess(max(during), 100, during)
        outcome = wait_until(
            lambda: self.r.run_js(page["page"], "return window.installed;")["value"], 120,
            what="the installation to end")
        self.assertTrue(outcome.startswith("rejected couldn't install the update: "
                                           "the archive entry Vantorine/pipe is neither"), outcome)
        self.assertEqual(self.marker(), RUNNING_VERSION)


if __name__ == "__main__":
    unittest.main()
