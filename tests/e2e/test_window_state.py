"""Windows come back where the user left them: the window-state file across runs.

The window manager (openbox) moves and resizes the windows, as a user would;
xdotool asks it to. openbox answers asynchronously, so every check waits
until the window stands still where it was asked to go.
"""
import json
import os
import signal
import subprocess
import time
import unittest

from harness import EndToEnd, IDENTIFIER, wait_until

MEMBERS = ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible",
           "decorated", "fullscreen"]


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=False, timeout=20, capture_output=True,
                          text=True).stdout


def window_ids():
    """The program's mapped windows, in the order the X server lists them."""
    return xdotool("search", "--onlyvisible", "--name", "^Vantorine$").split()


def geometry(window):
    """The window's client area: x, y, width, height in device pixels.

    xwininfo, not `xdotool getwindowgeometry`: under a window manager that
    puts a frame around the window, xdotool adds the frame's offset twice."""
    text = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                          timeout=20).stdout
    values = {}
    for line in text.splitlines():
        name, _, value = line.strip().partition(":")
        values[name] = value.strip()
    return tuple(int(values[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y",
                                           "Width", "Height"))


def screen_size():
    text = subprocess.run(["xdpyinfo"], capture_output=True, text=True, timeout=20).stdout
    dimensions = text.split("dimensions:", 1)[1].split()[0]
    return tuple(int(v) for v in dimensions.split("x"))


def frame_extents(window):
    """openbox's frame around the client: left, right, top, bottom."""
    text = subprocess.run(["xprop", "-id", window, "_NET_FRAME_EXTENTS"], capture_output=True,
                          text=True, timeout=20).stdout
    return tuple(int(v) for v in text.split("=", 1)[1].split(","))


def outer_position(window):
    """Where the frame's top-left corner is: the place the program saves."""
    x, y, _, _ = geometry(window)
    left, _, top, _ = frame_extents(window)
    return x - left, y - top


def is_maximized(window):
    text = subprocess.run(["xprop", "-id", window, "_NET_WM_STATE"], capture_output=True,
                          text=True, timeout=20).stdout
    return "_NET_WM_STATE_MAXIMIZED_HORZ" in text and "_NET_WM_STATE_MAXIMIZED_VERT" in text


def settled(window, expected, what):
    """Waits until the window's client geometry is `expected` (None: any) and
    stays so for a moment, since openbox may still be moving it."""
    last = {"value": None, "since": 0.0}

    def check():
        value = geometry(window)
        now = time.monotonic()
        if value != last["value"]:
            last.update(value=value, since=now)
            return None
        if expected is not None and value != expected:
            return None
        return value if now - last["since"] >= 0.4 else None
    try:
        return wait_until(check, 20, what=what)
    except AssertionError as error:
        raise AssertionError(f"{error}: the window stands at {last['value']}, "
                             f"not {expected}") from None


def place(window, x, y, width, height):
    """Moves and resizes through the window manager; returns the new geometry."""
    xdotool("windowsize", window, str(width), str(height))
    xdotool("windowmove", window, str(x), str(y))
    return settled(window, None, f"window {window} to settle")


class WindowState(EndToEnd):
    def setUp(self):
        super().setUp()
        self.r.start_site()
        self.state_file = os.path.join(self.r.config_home, IDENTIFIER, ".window-state.json")

    def states(self):
        with open(self.state_file, encoding="utf-8") as f:
            return json.load(f)

    def write_states(self, states):
        os.makedirs(os.path.dirname(self.state_file), exist_ok=True)
        with open(self.state_file, "w", encoding="utf-8") as f:
            json.dump(states, f, indent=2)

    def loads(self, path):
        return sum(1 for r in self.r.reports("load")
                   if r.get("href", "").startswith(self.r.origin + path))

    def start(self, env=None, page="/dashboard"):
        """Starts the program and returns it with its first window's id."""
        known = set(window_ids())
        loaded = self.loads(page)
        app = self.r.start_app(env=env)
        window = wait_until(lambda: [w for w in window_ids() if w not in known], 30,
                            what="the first window")[0]
        self.page = self.r.wait_page(page, count=loaded + 1)["page"]
        return app, window

    def open_second(self):
        known = set(window_ids())
        loaded = self.loads("/machines/7")
        self.r.run_js(self.page, "await window.vantorineApp.openWindow('/machines/7');")
        window = wait_until(lambda: [w for w in window_ids() if w not in known], 30,
                            what="the second window")[0]
        return window, self.r.wait_page("/machines/7", count=loaded + 1)["page"]

    def close_window(self, window):
        xdotool("windowactivate", "--sync", window)
        xdotool("key", "alt+F4")

    def quit(self, app, windows):
        """Closes every window as a user would and waits for a clean exit."""
        for window in windows:
            self.close_window(window)
            wait_until(lambda: window not in window_ids(), 20, what=f"window {window} to go")
        self.assertEqual(app.wait(timeout=20), 0)

    def test_first_run_writes_a_state_for_each_window_opened(self):
        app, main = self.start()
        main_geometry = settled(main, None, "the first window")
        main_place = outer_position(main)
        second, _ = self.open_second()
        second_geometry = settled(second, None, "the second window")
        second_place = outer_position(second)
        self.assertFalse(os.path.exists(self.state_file))
        self.quit(app, [second, main])

        with open(self.state_file, encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith('{\n  "'), text[:20])
        self.assertTrue(text.endswith("\n}"), text[-20:])
        states = json.loads(text)
        self.assertEqual(sorted(states), ["main", "window-2"])
        for label, (_, _, width, height), (x, y) in (
                ("main", main_geometry, main_place), ("window-2", second_geometry, second_place)):
            state = states[label]
            self.assertEqual(list(state), MEMBERS)
            self.assertEqual((state["width"], state["height"]), (1440, 900))
            self.assertEqual((width, height), (1440, 900))
            self.assertEqual((state["x"], state["y"]), (x, y))
            self.assertEqual((state["maximized"], state["visible"], state["decorated"],
                              state["fullscreen"]), (False, True, True, False))
        self.assertEqual(os.listdir(os.path.dirname(self.state_file)), [".window-state.json"])

    def test_a_moved_and_resized_window_comes_back_there(self):
        app, main = self.start()
        settled(main, None, "the first window")
        moved = place(main, 300, 200, 1100, 700)
        self.assertEqual(moved[2:], (1100, 700))
        frame = outer_position(main)
        self.quit(app, [main])
        state = self.states()["main"]
        self.assertEqual((state["width"], state["height"], state["x"], state["y"]),
                         (1100, 700, *frame))

        # The next start: the window is made there, never shown anywhere else.
        app = self.r.start_app()
        main = wait_until(window_ids, 30, interval=0.01, what="the window")[0]
        first_seen = geometry(main)
        self.assertEqual(settled(main, moved, "the window at its saved place"), moved)
        self.assertEqual(first_seen, moved)
        self.r.wait_page("/dashboard", count=2)

    def test_a_window_maximized_at_exit_comes_back_maximized_and_restores_to_its_place(self):
        app, main = self.start()
        settled(main, None, "the first window")
        earlier = place(main, 300, 200, 1100, 700)
        self.r.run_js(self.page, "await window.vantorineApp.window.toggleMaximize();")
        wait_until(lambda: is_maximized(main), 20, what="the window to be maximized")
        settled(main, None, "the maximized window")
        self.quit(app, [main])
        state = self.states()["main"]
        self.assertTrue(state["maximized"])
        self.assertEqual((state["width"], state["height"]), (1100, 700))

        # Back maximized; closed maximized again, so two runs pass without a
        # restore in between.
        app, main = self.start()
        wait_until(lambda: is_maximized(main), 20, what="the window to come back maximized")
        settled(main, None, "the maximized window")
        self.quit(app, [main])

        app, main = self.start()
        wait_until(lambda: is_maximized(main), 20, what="the window to come back maximized")
        self.r.run_js(self.page, "await window.vantorineApp.window.toggleMaximize();")
        wait_until(lambda: not is_maximized(main), 20, what="the window to be restored")
        self.assertEqual(settled(main, earlier, "the window at its earlier place"), earlier)
        self.quit(app, [main])
        self.assertFalse(self.states()["main"]["maximized"])

    def test_a_place_beyond_the_screen_is_not_applied_but_the_size_is(self):
        self.write_states({"main": {
            "width": 1100, "height": 700, "x": 5000, "y": 4000, "prev_x": 0, "prev_y": 0,
            "maximized": False, "visible": True, "decorated": True, "fullscreen": False}})
        app, main = self.start()
        x, y, width, height = settled(main, None, "the first window")
        self.assertEqual((width, height), (1100, 700))
        # Centred on the screen, as a new window is.
        screen_width, screen_height = screen_size()
        left, right, top, bottom = frame_extents(main)
        self.assertLessEqual(abs(x - left - (screen_width - 1100) // 2), left + right)
        self.assertLessEqual(abs(y - top - (screen_height - 700) // 2), top + bottom)
        self.quit(app, [main])

    def test_a_window_minimized_at_close_keeps_its_earlier_place(self):
        app, main = self.start()
        settled(main, None, "the first window")
        earlier = place(main, 300, 200, 1100, 700)
        frame = outer_position(main)
        self.r.run_js(self.page, "await window.vantorineApp.window.minimize();")
        wait_until(lambda: main not in window_ids(), 20, what="the window to be minimized")
        time.sleep(0.5)
        # The page's close, since a minimized window takes no keys.
        self.r.run_js(self.page, "setTimeout(() => window.vantorineApp.window.close(), 0);")
        self.assertEqual(app.wait(timeout=20), 0)
        state = self.states()["main"]
        self.assertEqual((state["width"], state["height"], state["x"], state["y"]),
                         (1100, 700, *frame))
        self.assertFalse(state["maximized"])

        app, main = self.start()
        self.assertEqual(settled(main, earlier, "the window at its earlier place"), earlier)

    def test_two_windows_keep_separate_states(self):
        app, main = self.start()
        settled(main, None, "the first window")
        main_place = place(main, 100, 120, 1000, 650)
        second, _ = self.open_second()
        settled(second, None, "the second window")
        second_place = place(second, 700, 300, 1100, 700)
        self.quit(app, [second, main])
        states = self.states()
        self.assertEqual((states["main"]["width"], states["window-2"]["width"]), (1000, 1100))

        app, main = self.start()
        self.assertEqual(settled(main, main_place, "the first window"), main_place)
        second, _ = self.open_second()
        self.assertEqual(settled(second, second_place, "the second window"), second_place)

    def test_the_file_holds_device_pixels_at_scale_two(self):
        scaled = {"GDK_SCALE": "2"}
        app, main = self.start(env=scaled)
        # xwininfo and xdotool speak device pixels: 1440 by 900 logical
        # pixels are 2880 by 1800 of them.
        self.assertEqual(settled(main, None, "the first window")[2:], (2880, 1800))
        placed = place(main, 200, 100, 2400, 1400)
        self.assertEqual(placed[2:], (2400, 1400))
        frame = outer_position(main)
        self.assertEqual(frame, (200, 100))
        self.quit(app, [main])
        state = self.states()["main"]
        self.assertEqual((state["width"], state["height"], state["x"], state["y"]),
                         (2400, 1400, 200, 100))

        # Read back as device pixels: the same place and size, not twice them.
        app, main = self.start(env=scaled)
        self.assertEqual(settled(main, placed, "the window at its place"), placed)
        self.quit(app, [main])

    def test_sigkill_during_a_run_leaves_the_previous_file_whole(self):
        app, main = self.start()
        settled(main, None, "the first window")
        place(main, 300, 200, 1100, 700)
        self.quit(app, [main])
        with open(self.state_file, "rb") as f:
            before = f.read()

        app, main = self.start()
        place(main, 500, 300, 1000, 650)
        app.send_signal(signal.SIGKILL)
        app.wait(timeout=20)
        with open(self.state_file, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(os.listdir(os.path.dirname(self.state_file)), [".window-state.json"])


if __name__ == "__main__":
    unittest.main()
