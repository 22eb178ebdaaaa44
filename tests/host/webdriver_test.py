"""End-to-end: W3C WebDriver sessions through WebKitWebDriver start the real program and drive its window.

Usage: webdriver_test.py [--with-automation PROGRAM] [--without-automation PROGRAM]
A program built with HALVENOR_AUTOMATION must hand its window to the session; a default build must refuse.
"""

import argparse
import os
import sys
import unittest

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.support.ui import WebDriverWait

from webdriver_support import IsolatedHome, start_session

ARGS = None


class AutomationBuild(IsolatedHome):
    def setUp(self):
        if not ARGS.with_automation:
            self.skipTest("no program built with HALVENOR_AUTOMATION")
        super().setUp()

    def test_session_reaches_the_window_and_reads_the_title(self):
        driver = start_session(ARGS.with_automation)
        try:
            self.assertEqual(driver.title, "Halvenor")
            self.assertEqual(driver.current_url, "halvenor://localhost/")
            # The module bundle has drawn the interface into its root (waited for: it renders after load).
            WebDriverWait(driver, 60).until(
                lambda d: d.execute_script("return document.getElementById('root').childElementCount") > 0)
            size = driver.get_window_size()
            self.assertEqual((size["width"], size["height"]), (900, 640))
        finally:
            driver.quit()
        entry = os.path.join(self.home, "data", "applications", "com.halvenor.zentrik.desktop")
        self.assertTrue(os.path.isfile(entry), "the desktop entry is written at first start")

    def test_local_storage_survives_a_restart(self):
        driver = start_session(ARGS.with_automation)
        try:
            driver.execute_script("localStorage.setItem('hv-probe', 'kept across runs')")
        finally:
            driver.quit()
        driver = start_session(ARGS.with_automation)
        try:
            self.assertEqual(driver.execute_script("return localStorage.getItem('hv-probe')"), "kept across runs")
        finally:
            driver.quit()
        self.assertTrue(os.path.isdir(os.path.join(self.home, "data", "com.halvenor.zentrik", "webview")))


class Bridge(IsolatedHome):
    """The page reaches the program's commands through the bridge, as the interface does."""

    CALL = ("const [name, args, done] = arguments; window.__HALVENOR__.invoke(name, args)"
            ".then((value) => done({ok: true, value}), (error) => done({ok: false, error}));")

    def setUp(self):
        if not ARGS.with_automation:
            self.skipTest("no program built with HALVENOR_AUTOMATION")
        super().setUp()
        self.saved_config = os.environ.get("XDG_CONFIG_HOME")
        os.environ["XDG_CONFIG_HOME"] = os.path.join(self.home, "config")

    def tearDown(self):
        if self.saved_config is None:
            os.environ.pop("XDG_CONFIG_HOME", None)
        else:
            os.environ["XDG_CONFIG_HOME"] = self.saved_config
        super().tearDown()

    def test_commands_and_their_rejections_from_the_page(self):
        driver = start_session(ARGS.with_automation)
        try:
            def call(name, args=None):
                return driver.execute_async_script(self.CALL, name, args or {})

            snapshot = call("get_companion_snapshot")
            self.assertTrue(snapshot["ok"], snapshot)
            # (WebDriver does not keep member order; the bridge's own test checks it in the engine.)
            self.assertEqual(set(snapshot["value"]), {"authorization", "launchAtLogin", "nativeRuntime"})
            self.assertIs(snapshot["value"]["nativeRuntime"], True)

            entry = os.path.join(self.home, "config", "autostart", "com.halvenor.zentrik.desktop")
            self.assertEqual(call("set_launch_at_login", {"enabled": True}), {"ok": True, "value": True})
            self.assertTrue(os.path.isfile(entry))
            self.assertIs(call("get_companion_snapshot")["value"]["launchAtLogin"], True)
            self.assertEqual(call("set_launch_at_login", {"enabled": False}), {"ok": True, "value": False})
            self.assertFalse(os.path.exists(entry))

            page = call("open_console_page", {"page": "/WORK"})
            self.assertFalse(page["ok"])
            self.assertEqual(set(page["error"]), {"code", "message"})
            self.assertEqual(page["error"]["code"], "page_unknown")
            self.assertEqual(call("Get_companion_snapshot"), {"ok": False, "error": "Command Get_companion_snapshot not found"})
            self.assertEqual(call("plugin:process|exit"),
                             {"ok": False, "error": "Command plugin:process|exit not allowed by ACL"})
            self.assertEqual(call("plugin:app|version")["ok"], True)
        finally:
            driver.quit()


class DefaultBuild(IsolatedHome):
    def setUp(self):
        if not ARGS.without_automation:
            self.skipTest("no default build given")
        super().setUp()

    def test_automation_is_refused(self):
        with self.assertRaises(WebDriverException):
            driver = start_session(ARGS.without_automation)
            driver.quit()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--with-automation")
    parser.add_argument("--without-automation")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
