"""Installing the program, and a link that reaches it through the desktop:
xdg-open finds the installed entry for the "vantorine" scheme and starts the
launcher, which hands the link to the running instance."""
import os
import stat
import subprocess

from harness import EndToEnd, wait_until

ENTRY = "app.vantorine.desktop.desktop"


class Installing(EndToEnd):
    """Each test installs into a prefix of its own."""
    prefix_name = "prefix"

    def setUp(self):
        super().setUp()
        self.build = os.environ["VANTORINE_E2E_BUILD"]
        self.prefix = os.path.join(self.r.root, self.prefix_name)
        self.share = os.path.join(self.prefix, "share")
        # The program built for the test site, installed as the real one is.
        result = subprocess.run(
            ["cmake", "--install", self.build, "--component", "test-site",
             "--prefix", self.prefix],
            env=self.r.environment(), capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.install_output = result.stdout + result.stderr
        self.bundle = os.path.join(self.prefix, "lib", "Vantorine")

    def desktop_env(self):
        """The installing user's desktop: the prefix's share/ among the data
        folders."""
        return {"XDG_DATA_DIRS": self.share + ":" + self.r.empty_data_dirs}


class Installed(Installing):
    # A path that the desktop entry must quote.
    prefix_name = "prefix with space"

    def test_install_lays_out_the_bundle_the_entry_and_the_icons(self):
        for name in ("vantorine", "vantorine-gui"):
            mode = os.stat(os.path.join(self.bundle, name)).st_mode
            self.assertTrue(mode & stat.S_IXUSR, name)
        self.assertEqual(os.readlink(os.path.join(self.prefix, "bin", "vantorine")),
                         "../lib/Vantorine/vantorine")
        with open(os.path.join(self.share, "applications", ENTRY), encoding="utf-8") as f:
            entry = f.read().splitlines()
        launcher = os.path.join(self.bundle, "vantorine")
        self.assertIn(f'Exec="{launcher}" %u', entry)
        for line in ("Name=Vantorine", "MimeType=x-scheme-handler/vantorine;",
                     "Icon=app.vantorine.desktop", "StartupWMClass=app.vantorine.desktop"):
            self.assertIn(line, entry)
        self.assertTrue(os.path.exists(os.path.join(
            self.share, "icons", "hicolor", "scalable", "apps", "app.vantorine.desktop.svg")))
        # The scheme is this user's: xdg-mime wrote the choice into the
        # user's configuration.
        with open(os.path.join(self.r.config_home, "mimeapps.list"), encoding="utf-8") as f:
            self.assertIn(f"x-scheme-handler/vantorine={ENTRY}", f.read().splitlines())

    def test_uninstall_removes_what_install_wrote(self):
        manifest = os.path.join(self.build, "install_manifest_test-site.txt")
        with open(manifest, encoding="utf-8") as f:
            written = f.read().splitlines()
        result = subprocess.run(
            ["cmake", f"-DMANIFEST={manifest}", f"-DVANTORINE_DESKTOP_ENTRY={ENTRY}", "-P",
             os.path.join(os.environ["VANTORINE_E2E_SOURCE"], "packaging", "uninstall.cmake")],
            env=self.r.environment(), capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for path in written:
            self.assertFalse(os.path.lexists(path), path)
        self.assertFalse(os.path.exists(self.bundle))


class ThroughTheDesktop(Installing):
    def test_xdg_open_hands_a_page_link_to_the_running_instance(self):
        handler = subprocess.run(
            ["xdg-mime", "query", "default", "x-scheme-handler/vantorine"],
            env=self.r.environment(self.desktop_env()), capture_output=True, text=True,
            timeout=60)
        self.assertEqual(handler.stdout.strip(), ENTRY)
        self.r.start_site()
        self.r.app_path = os.path.join(self.prefix, "bin", "vantorine")
        self.r.start_app(env=self.desktop_env())
        self.r.wait_page("/dashboard")
        result = subprocess.run(["xdg-open", "vantorine://open?path=%2Fmachines%2F5"],
                                env=self.r.environment(self.desktop_env()), capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        page = self.r.wait_page("/machines/5")
        self.assertEqual(page["href"], f"{self.r.origin}/machines/5")
        self.assertEqual(self.r.browser_calls(), [])
        # The launch that xdg-open started handed off: one instance, one start-up line.
        starts = [m for m in self.r.log_messages() if m.startswith("vantorine ")]
        self.assertEqual(len(starts), 1)


if __name__ == "__main__":
    import unittest
    unittest.main()
