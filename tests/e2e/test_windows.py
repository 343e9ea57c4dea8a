"""The running program: start-up, site windows, the start page, the close sequence."""
import json
import os
import re
import subprocess
import time
import unittest

from harness import EndToEnd, wait_until


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=False, timeout=20, capture_output=True,
                          text=True).stdout


def activate_window(title="Vantorine"):
    """Brings the (first) window with this title forward; returns its id."""
    window = xdotool("search", "--sync", "--onlyvisible", "--name", f"^{title}$").split()[0]
    xdotool("windowactivate", "--sync", window)
    return window


def press_close():
    """Asks the window manager to close the active window, as a user would."""
    activate_window()
    xdotool("key", "alt+F4")


def click_link(run, page, href):
    """Clicks, with the real mouse, a link that covers the whole page."""
    run.run_js(page, f"""
        const link = document.createElement("a");
        link.href = {json.dumps(href)};
        link.target = "_blank";
        link.style = "position:fixed;inset:0;z-index:99999";
        document.body.appendChild(link);""")
    window = activate_window()
    geometry = dict(line.split("=") for line in
                    xdotool("getwindowgeometry", "--shell", window).split())
    x = int(geometry["X"]) + int(geometry["WIDTH"]) // 2
    y = int(geometry["Y"]) + int(geometry["HEIGHT"]) // 2
    xdotool("mousemove", "--sync", str(x), str(y), "click", "1")
    run.run_js(page, "document.querySelector('a[target=_blank]').remove();")


class StartUp(EndToEnd):
    def test_unusable_site_address_ends_with_status_1_before_anything(self):
        program = os.environ["VANTORINE_E2E_BAD_SITE_APP"]
        result = subprocess.run([program], env=self.r.environment(), capture_output=True,
                                timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(),
                         "Vantorine can't start: the site's URL (mailto:desk@example.com) "
                         "isn't a web page\n")
        self.assertFalse(os.path.exists(self.r.log_path()))

    def test_first_window_shows_the_dashboard_and_logs_the_start(self):
        self.r.start_site()
        self.r.start_app()
        page = self.r.wait_page("/dashboard")
        self.assertEqual(page["href"], f"{self.r.origin}/dashboard")
        self.assertEqual(page["start"], f"{self.r.origin}/dashboard")
        # The start page replaced itself: going back does not return to it.
        self.assertEqual(page["history"], 1)
        first = self.r.log_messages()[0]
        self.assertRegex(first, r"^vantorine 0\.1\.0 \(webkitgtk \d+\.\d+\.\d+\) for "
                         + re.escape(self.r.origin) + "$")
        self.r.run_js(page["page"], "await new Promise(r => requestAnimationFrame(() => "
                      "requestAnimationFrame(r)));")
        time.sleep(0.5)
        self.r.screenshot("site-page")

    def test_a_launch_link_chooses_the_first_page(self):
        self.r.start_site()
        self.r.start_app("vantorine://open?path=%2Fmachines%2F42%3Ftab%3D2")
        page = self.r.wait_page("/machines/")
        self.assertEqual(page["href"], f"{self.r.origin}/machines/42?tab=2")

    def test_a_sign_in_link_at_launch_does_not_choose_the_page(self):
        self.r.start_site()
        self.r.start_app("vantorine://auth?code=c&state=" + "a" * 64)
        self.r.wait_page("/dashboard")


class StartPage(EndToEnd):
    def test_site_down_shows_offline_then_the_site_when_it_comes_up(self):
        self.r.start_app()
        # The first probe fails at once (connection refused): offline state.
        time.sleep(2)
        self.r.screenshot("start-page-offline")
        self.assertEqual(self.r.reports(), [])
        self.r.start_site()
        page = self.r.wait_page("/dashboard", timeout=20)
        self.assertEqual(page["history"], 1)


class Policies(EndToEnd):
    def setUp(self):
        super().setUp()
        self.r.start_site()
        self.r.start_app()
        self.page = self.r.wait_page("/dashboard")["page"]

    def run_js(self, body):
        return self.r.run_js(self.page, body)

    def test_another_web_site_goes_to_the_browser_and_the_page_stays(self):
        self.run_js("setTimeout(() => { location.href = 'https://example.org/x?y=1'; }, 0);")
        wait_until(lambda: "https://example.org/x?y=1" in self.r.browser_calls(), 20,
                   what="the browser to be asked")
        # The query stays out of the log: it may carry a token.
        self.r.wait_log("opened https://example.org/x in the browser")
        still = self.run_js("return location.href;")
        self.assertEqual(still["value"], f"{self.r.origin}/dashboard")

    def test_mail_and_file_addresses_are_refused_and_logged(self):
        self.run_js("setTimeout(() => { location.href = 'mailto:someone@example.org'; }, 0);")
        self.r.wait_log("not opening mailto:someone@example.org")
        self.run_js("setTimeout(() => { location.href = 'ftp://example.org/file'; }, 0);")
        self.r.wait_log("not opening ftp://example.org/file")
        self.assertEqual(self.r.browser_calls(), [])

    def test_a_sign_in_link_in_the_window_is_refused_without_logging_its_secrets(self):
        state = "s" * 64
        self.run_js("setTimeout(() => { location.href = "
                    f"'vantorine://auth?code=c0de&state={state}#f'; }}, 0);")
        self.r.wait_log("not opening vantorine://auth")
        log = "\n".join(self.r.log_messages())
        self.assertNotIn("c0de", log)
        self.assertNotIn(state, log)

    def test_about_blank_is_allowed_and_keeps_the_window(self):
        self.run_js("setTimeout(() => { location.href = 'about:blank'; }, 0);")
        time.sleep(1.5)
        self.assertIsNone(self.r.apps[0].poll())

    def test_new_window_for_an_app_page_opens_a_site_window(self):
        click_link(self.r, self.page, "/machines/42?tab=1#part")
        page = self.r.wait_page("/machines/")
        self.assertEqual(page["href"], f"{self.r.origin}/machines/42?tab=1")

    def test_new_window_for_other_pages_goes_to_the_browser(self):
        click_link(self.r, self.page, "/settings")
        click_link(self.r, self.page, "https://example.org/")
        wait_until(lambda: len(self.r.browser_calls()) == 2, 20, what="two browser calls")
        self.assertEqual(self.r.browser_calls(),
                         [f"{self.r.origin}/settings", "https://example.org/"])
        click_link(self.r, self.page, "mailto:someone@example.org")
        self.r.wait_log("not opening mailto:someone@example.org")


class Closing(EndToEnd):
    def test_close_hides_tells_the_page_unloads_and_ends_the_program(self):
        self.r.start_site()
        app = self.r.start_app()
        self.r.wait_page("/dashboard")
        press_close()
        hidden = self.r.wait_report(event="pagehide")
        self.assertIs(hidden["persisted"], False)
        self.assertEqual(app.wait(timeout=15), 0)


if __name__ == "__main__":
    unittest.main()
