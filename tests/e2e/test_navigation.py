"""Navigation under real pages: frames load in place, the top frame follows the
policy, and app pages are checked after the address is resolved."""
import json
import os
import time
import unittest

from harness import TESTS, EndToEnd, wait_until
from test_bridge import SitePage
from test_windows import click_link


def srcdoc_frame(tag):
    """A srcdoc frame that reports, as frame.html does, from the site's origin."""
    return ("<script>fetch('/report', {method: 'POST', body: JSON.stringify("
            f"{{event: 'frame', tag: '{tag}', href: location.href}})}})</script>")


def navigation_lines(messages):
    return [m for m in messages
            if m.startswith(("not opening", "opened", "couldn't open", "ignored"))]


class Frames(SitePage):
    def add_frame(self, attribute, value):
        self.js(f"const frame = document.createElement('iframe');"
                f"frame.{attribute} = {json.dumps(value)};"
                "document.body.appendChild(frame);")

    def frame_href(self, tag):
        return self.r.wait_report(lambda r: r.get("tag") == tag, event="frame")["href"]

    def test_frames_of_any_origin_load_in_place_and_open_nothing(self):
        other = self.other_site()
        cross = f"{other}/frame.html?tag=cross&token=EMBEDSECRET"
        hopped = f"{other}/frame.html?tag=hopped"
        self.add_frame("src", cross)
        self.add_frame("srcdoc", srcdoc_frame("srcdoc"))
        self.add_frame("src", f"/hop.html?to={hopped}")
        self.add_frame("src", "about:blank")
        self.assertEqual(self.frame_href("cross"), cross)
        self.assertEqual(self.frame_href("srcdoc"), "about:srcdoc")
        self.assertEqual(self.frame_href("hopped"), hopped)
        # The page itself stayed, and nothing went to the browser or the log.
        self.assertEqual(self.js("return location.href;")["value"], self.page["href"])
        time.sleep(1)
        self.assertEqual(self.r.browser_calls(), [])
        self.assertEqual(navigation_lines(self.r.log_messages()), [])

    def test_a_frame_that_replaces_the_page_goes_to_the_browser(self):
        other = self.other_site()
        away = f"{other}/frame.html?tag=away"
        self.add_frame("src", f"/top.html?to={away}")
        self.frame_href("top")
        self.js("document.querySelector('iframe').contentWindow.postMessage('go', '*');")
        wait_until(lambda: self.r.browser_calls(), 20, what="the browser")
        self.assertEqual(self.r.browser_calls(), [away])
        self.r.wait_log(f"opened {other}/frame.html in the browser")
        # The site page stays in the window, and the address never loaded in the app.
        self.assertEqual(self.js("return location.href;")["value"], self.page["href"])
        time.sleep(1)
        self.assertEqual([r for r in self.r.reports("frame") if r.get("tag") == "away"], [])

    def test_a_frame_may_show_a_mail_link_without_a_word_but_the_page_may_not(self):
        self.add_frame("src", "mailto:desk@example.org")
        time.sleep(1)
        self.assertEqual(navigation_lines(self.r.log_messages()), [])
        self.js("setTimeout(() => { location.href = 'mailto:desk@example.org'; }, 50);")
        self.r.wait_log("not opening mailto:desk@example.org")
        self.assertEqual(self.js("return location.href;")["value"], self.page["href"])
        self.assertEqual(self.r.browser_calls(), [])


class AppPages(SitePage):
    def test_open_window_judges_the_path_after_resolving_it(self):
        for path in ("/p/../settings", "/p/%2e%2e/desktop/sign-in?x", "/p/%2E%2E/settings"):
            with self.subTest(path=path):
                self.assertEqual(self.call(f"window.vantorineApp.openWindow({json.dumps(path)})"),
                                 f"rejects not a page of the app: {path}")
        self.assertEqual(self.call("window.vantorineApp.openWindow('/settings/../welcome')"),
                         "resolves null")
        self.r.wait_page("/welcome")
        time.sleep(1)
        hrefs = [r["href"] for r in self.r.reports("load")]
        self.assertEqual(sorted(hrefs), [f"{self.r.origin}/dashboard", f"{self.r.origin}/welcome"])
        self.assertEqual(self.r.browser_calls(), [])


class LaunchLinks(EndToEnd):
    def test_a_launch_link_that_leaves_the_app_pages_opens_only_the_dashboard(self):
        self.r.start_site()
        self.r.start_app("vantorine://open?path=%2Fp%2F..%2Fsettings")
        page = self.r.wait_page("/")
        self.assertEqual(page["href"], f"{self.r.origin}/dashboard")
        time.sleep(1)
        self.assertEqual(len(self.r.reports("load")), 1)
        self.assertEqual(self.r.browser_calls(), [])


class Secrets(SitePage):
    def navigate(self, address):
        self.js(f"setTimeout(() => {{ location.href = {json.dumps(address)}; }}, 50);")

    def test_the_log_holds_no_secret_of_the_run(self):
        other = self.other_site()
        self.navigate("https://example.org/reset?token=RESETTOKEN&code=OAUTHCODE")
        self.r.wait_log("opened https://example.org/reset in the browser")
        self.navigate("https://USERNAME1:PASSWORD@example.org/")
        self.r.wait_log("opened https://example.org/ in the browser")
        click_link(self.r, self.page["page"], "https://example.org/w?token=WINDOWTOKEN#FRAGSECRET")
        self.r.wait_log("opened https://example.org/w in the browser")
        self.js("const frame = document.createElement('iframe');"
                f"frame.src = {json.dumps(other + '/frame.html?tag=embed&token=EMBEDSECRET')};"
                "document.body.appendChild(frame);")
        self.r.wait_report(lambda r: r.get("tag") == "embed", event="frame")
        self.navigate("vantorine://APPUSER:APPPASS@auth/APPPATH?code=APPCODE")
        self.r.wait_log("not opening vantorine://auth")
        # Three 2 MiB mail addresses, one after the other.
        for count in (1, 2, 3):
            self.js("setTimeout(() => { location.href = "
                    "'mailto:' + 'm'.repeat(2 * 1024 * 1024) + '@example.org'; }, 50);")
            wait_until(lambda: sum(m.startswith("not opening mailto:")
                                   for m in self.r.log_messages()) == count,
                       30, what=f"{count} refused mail address(es)")
        # Every navigation of the run has reached the log or the browser; the
        # page stayed throughout.
        self.assertEqual(self.js("return location.href;")["value"], self.page["href"])
        with open(self.r.log_path(), encoding="utf-8") as f:
            text = f.read()
        for secret in ("RESETTOKEN", "OAUTHCODE", "USERNAME1", "PASSWORD", "WINDOWTOKEN",
                       "FRAGSECRET", "EMBEDSECRET", "APPUSER", "APPPASS", "APPPATH", "APPCODE"):
            self.assertNotIn(secret, text)
        self.assertLess(len(text), 16 * 1024)
        self.assertTrue(all(len(line) < 2200 for line in text.splitlines()))
        self.assertEqual(self.r.browser_calls(), [
            "https://example.org/reset?token=RESETTOKEN&code=OAUTHCODE",
            "https://USERNAME1:PASSWORD@example.org/",
            "https://example.org/w?token=WINDOWTOKEN#FRAGSECRET",
        ])


class ManyAddresses(SitePage):
    app_env = {"BROWSER": os.path.join(TESTS, "support", "browser-lanes-recorder")}

    def test_three_hundred_at_once_reach_the_browser_a_few_at_a_time(self):
        result = self.r.run_js(self.page["page"], """
            const app = window.vantorineApp;
            const address = (i) => `https://example.org/many/${i}`;
            const first = await Promise.all(Array.from({ length: 300 }, (_, i) =>
                app.openExternal(address(i)).then(() => null, (error) => String(error))));
            // What was refused goes again, one at a time, as a page would.
            for (let i = 0; i < first.length; i++) {
              while (first[i] !== null) {
                try {
                  await app.openExternal(address(i));
                  break;
                } catch (error) {
                  await new Promise((resolve) => setTimeout(resolve, 50));
                }
              }
            }
            return first.filter((answer) => answer !== null);""", timeout=180)
        self.assertNotIn("error", result)
        # More than the opener keeps waiting were refused, in words.
        refused = result["value"]
        self.assertGreater(len(refused), 0)
        for answer in refused:
            self.assertRegex(answer, r"^couldn't open https://example\.org/many/\d+: too many "
                             r"addresses are waiting for the browser; try again later$")
        wait_until(lambda: len(self.r.browser_calls()) == 300, 120, what="300 addresses")
        self.assertEqual(sorted(self.r.browser_calls()),
                         sorted(f"https://example.org/many/{i}" for i in range(300)))
        alive = most = 0
        with open(self.r.browser_record + ".lanes", encoding="utf-8") as f:
            for line in f.read().split():
                alive += 1 if line == "start" else -1
                most = max(most, alive)
        self.assertLessEqual(most, 4)


if __name__ == "__main__":
    unittest.main()
