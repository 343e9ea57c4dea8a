"""One running instance and the links that reach it: later launches, sign-in
links, stale and hostile sockets."""
import json
import os
import pwd
import select
import socket
import subprocess
import threading
import unittest
import urllib.parse
import uuid

from harness import EndToEnd, wait_until

SOCKET_NAME = "app_vantorine_desktop_si.sock"
MAX_MESSAGE = 1 << 20


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=False, timeout=20, capture_output=True,
                          text=True).stdout


def site_windows():
    """The ids of the visible windows titled "Vantorine"."""
    return xdotool("search", "--onlyvisible", "--name", "^Vantorine$").split()


def is_minimized(window):
    state = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], capture_output=True,
                           text=True, timeout=20).stdout
    return "_NET_WM_STATE_HIDDEN" in state


class Instance(EndToEnd):
    """A running instance on the dashboard, and later launches against it."""

    def setUp(self):
        super().setUp()
        self.r.start_site()
        self.r.start_app()
        self.page = self.r.wait_page("/dashboard")
        self.socket_path = os.path.join(self.r.runtime_dir, SOCKET_NAME)
        wait_until(lambda: os.path.exists(self.socket_path), 20, what="the socket")

    def later_launch(self, *args, env=None, user=None):
        """Runs a later launch to its end; returns its exit status."""
        kwargs = {}
        if user is not None:
            kwargs = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
        result = subprocess.run([self.r.app_path, *args], env=self.r.environment(env),
                                capture_output=True, timeout=60, **kwargs)
        return result.returncode

    def loads(self, path):
        return [r for r in self.r.reports("load")
                if r.get("href", "").startswith(self.r.origin + path)]

    def test_a_launch_without_arguments_brings_the_window_forward_and_ends(self):
        window = wait_until(site_windows, 20, what="the window")[0]
        xdotool("windowminimize", "--sync", window)
        wait_until(lambda: is_minimized(window), 20, what="the window minimized")
        self.assertEqual(self.later_launch(), 0)
        wait_until(lambda: not is_minimized(window), 20, what="the window un-minimized")
        self.assertEqual(site_windows(), [window])
        starts = [m for m in self.r.log_messages() if m.startswith("vantorine ")]
        self.assertEqual(len(starts), 1)

    def test_a_page_link_opens_that_page_once_then_brings_it_forward(self):
        link = "vantorine://open?path=%2Fmachines%2F7"
        self.assertEqual(self.later_launch(link), 0)
        page = self.r.wait_page("/machines/7")
        self.assertEqual(page["href"], f"{self.r.origin}/machines/7")
        wait_until(lambda: len(site_windows()) == 2, 20, what="a second window")
        # The same link again finds the window that shows the page.
        self.assertEqual(self.later_launch(link), 0)
        wait_until(lambda: self.r.log_messages().count("opening /machines/7") == 2, 20,
                   what="the second routing")
        # A marker launch after it: once its page is there, the one before
        # has been handled.
        self.assertEqual(self.later_launch("vantorine://open?path=/welcome"), 0)
        self.r.wait_page("/welcome")
        self.assertEqual(len(self.loads("/machines/7")), 1)
        self.assertEqual(len(site_windows()), 3)

    def test_two_arguments_or_another_scheme_only_bring_a_window_forward(self):
        for args in (["vantorine://open?path=/machines/9", "extra"],
                     ["https://example.org/machines/9"],
                     ["other://open?path=/machines/9"]):
            with self.subTest(args=args):
                self.assertEqual(self.later_launch(*args), 0)
        self.assertEqual(self.later_launch("vantorine://open?path=/welcome"), 0)
        self.r.wait_page("/welcome")
        self.assertEqual(self.loads("/machines/9"), [])
        self.assertEqual([m for m in self.r.log_messages() if m.startswith("opening")],
                         ["opening /welcome"])

    def test_a_sign_in_link_from_a_later_launch_reaches_the_page(self):
        self.r.run_js(self.page["page"], """
            window.__signIn = new Promise((resolve) => addEventListener(
                "vantorine-app:sign-in", () => resolve("heard"), { once: true }));
            await window.vantorineApp.auth.start();""")
        opened = wait_until(self.r.browser_calls, 20, what="the browser")[0]
        state = urllib.parse.parse_qs(urllib.parse.urlsplit(opened).query)["state"][0]
        code = "c0de-" + uuid.uuid4().hex[:8]

        wrong = "w" * 64
        self.assertEqual(self.later_launch(f"vantorine://auth?code={code}&state={wrong}"), 0)
        self.r.wait_log("sign-in: ignored a code for a sign-in this app didn't start")

        self.assertEqual(self.later_launch(f"vantorine://auth?code={code}&state={state}"), 0)
        heard = self.r.run_js(self.page["page"], "return await window.__signIn;")
        self.assertEqual(heard["value"], "heard")
        taken = self.r.run_js(self.page["page"],
                              "return await window.vantorineApp.auth.take();")
        self.assertEqual(taken["value"], {"code": code, "state": state})
        self.r.wait_log("sign-in: the browser handed a code back")
        with open(self.r.log_path(), encoding="utf-8") as f:
            log = f.read()
        self.assertNotIn(code, log)
        self.assertNotIn(state, log)
        self.assertNotIn(wrong, log)

    def test_silent_and_oversized_clients_do_not_stop_the_next_launch(self):
        silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        silent.connect(self.socket_path)
        self.addCleanup(silent.close)

        def oversized():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
                client.connect(self.socket_path)
                try:
                    client.sendall(b"\0\0app\0vantorine://open?path=/machines/1"
                                   + b"x" * MAX_MESSAGE)
                except OSError:
                    pass  # the instance stopped reading at the cap
        sender = threading.Thread(target=oversized)
        sender.start()
        self.assertEqual(self.later_launch("vantorine://open?path=/welcome"), 0)
        self.r.wait_page("/welcome")
        sender.join(30)
        self.assertEqual(self.loads("/machines/1"), [])


class AtTheSameMoment(EndToEnd):
    def test_two_launches_make_one_instance_and_both_links_arrive(self):
        self.r.start_site()
        first = self.r.start_app("vantorine://open?path=/machines/1")
        second = self.r.start_app("vantorine://open?path=/machines/2")
        self.r.wait_page("/machines/1")
        self.r.wait_page("/machines/2")
        ended = wait_until(lambda: [p for p in (first, second) if p.poll() is not None], 30,
                           what="the later launch to end")
        self.assertEqual([p.returncode for p in ended], [0])
        starts = [m for m in self.r.log_messages() if m.startswith("vantorine ")]
        self.assertEqual(len(starts), 1)


class StaleSocket(EndToEnd):
    def test_a_socket_left_by_a_killed_instance_does_not_block_the_start(self):
        path = os.path.join(self.r.runtime_dir, SOCKET_NAME)
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(path)
        stale.close()
        self.r.start_site()
        self.r.start_app()
        self.r.wait_page("/dashboard")
        result = subprocess.run([self.r.app_path, "vantorine://open?path=/welcome"],
                                env=self.r.environment(), timeout=60)
        self.assertEqual(result.returncode, 0)
        self.r.wait_page("/welcome")


@unittest.skipUnless(os.geteuid() == 0, "another user is needed, and only root can make one "
                                        "for the test")
class AnotherUser(EndToEnd):
    """A throwaway user of the machine, made for each test and removed after."""

    def setUp(self):
        super().setUp()
        name = "vte" + uuid.uuid4().hex[:8]
        subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name],
                       check=True, capture_output=True, timeout=60)
        self.addCleanup(subprocess.run, ["userdel", name], capture_output=True, timeout=60)
        self.other = pwd.getpwnam(name)
        self.socket_path = os.path.join(self.r.runtime_dir, SOCKET_NAME)

    def as_other(self, argv, env, **kwargs):
        return subprocess.run(argv, env=env, user=self.other.pw_uid, group=self.other.pw_gid,
                              extra_groups=[], capture_output=True, timeout=60, **kwargs)

    def start_instance(self):
        self.r.start_site()
        self.r.start_app()
        self.r.wait_page("/dashboard")
        wait_until(lambda: os.path.exists(self.socket_path), 20, what="the socket")

    def check_still_serving(self):
        """A launch of the instance's own user still gets through, after the
        other user's attempt."""
        result = subprocess.run([self.r.app_path, "vantorine://open?path=/welcome"],
                                env=self.r.environment(), timeout=60)
        self.assertEqual(result.returncode, 0)
        self.r.wait_page("/welcome")

    def test_a_launch_of_another_user_does_not_reach_the_instance(self):
        self.start_instance()
        home = os.path.join(self.r.root, "other-home")
        os.makedirs(home)
        os.chown(home, self.other.pw_uid, self.other.pw_gid)
        # It is even pointed at this user's runtime folder; without a display
        # it cannot become an instance of its own either.
        env = self.r.environment({"HOME": home, "XDG_RUNTIME_DIR": self.r.runtime_dir,
                                  "XDG_DATA_HOME": os.path.join(home, "data"),
                                  "XDG_CONFIG_HOME": os.path.join(home, "config"),
                                  "TMPDIR": home})
        env.pop("DISPLAY", None)
        result = self.as_other([self.r.app_path, "vantorine://open?path=/machines/13"], env)
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.check_still_serving()
        self.assertNotIn("opening /machines/13", self.r.log_messages())

    def test_a_connection_from_another_user_is_dropped(self):
        self.start_instance()
        # A careless folder lets the other user reach the socket itself.
        os.chmod(self.r.root, 0o711)
        os.chmod(self.r.runtime_dir, 0o711)
        os.chmod(self.socket_path, 0o666)
        client = ("import socket, sys\n"
                  "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                  "s.connect(sys.argv[1])\n"
                  "try:\n"
                  "    s.sendall(b'\\0\\0app\\0vantorine://open?path=/machines/13')\n"
                  "except (BrokenPipeError, ConnectionResetError):\n"
                  "    pass  # the instance may drop it before it is sent\n"
                  "s.close()\n")
        result = self.as_other(["/usr/bin/python3", "-c", client, self.socket_path],
                               {"PATH": "/usr/bin"})
        self.assertEqual(result.returncode, 0, result.stderr)
        # Closed again: a careless folder is no place for this user's socket,
        # so a launch now would not look for the instance there.
        os.chmod(self.r.runtime_dir, 0o700)
        self.check_still_serving()
        self.assertNotIn("opening /machines/13", self.r.log_messages())

    def test_a_socket_that_another_user_owns_is_never_connected_to(self):
        planted = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        planted.bind(self.socket_path)
        planted.listen(8)
        self.addCleanup(planted.close)
        os.chown(self.socket_path, self.other.pw_uid, self.other.pw_gid)
        self.r.start_site()
        self.r.start_app()
        # It runs without the guard rather than talk to that socket.
        self.r.wait_page("/dashboard")
        readable, _, _ = select.select([planted], [], [], 0)
        self.assertEqual(readable, [], "the program connected to the planted socket")
        self.assertEqual(os.stat(self.socket_path).st_uid, self.other.pw_uid)


if __name__ == "__main__":
    unittest.main()
