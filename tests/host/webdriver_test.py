"""End-to-end: W3C WebDriver sessions through WebKitWebDriver start the real program and drive its window.

Usage: webdriver_test.py [--with-automation PROGRAM] [--without-automation PROGRAM]
A program built with HALVENOR_AUTOMATION must hand its window to the session; a default build must refuse.
"""

import argparse
import os
import shutil
import sys
import tempfile
import unittest

from selenium import webdriver
from selenium.common.exceptions import WebDriverException

DRIVER = "/usr/bin/WebKitWebDriver"
ARGS = None


def start_session(program):
    options = webdriver.WebKitGTKOptions()
    options.binary_location = program
    options.add_argument("--automation")
    # WebKitWebDriver matches this against the name the program gives its automation session.
    options.set_capability("browserName", "Halvenor")
    return webdriver.WebKitGTK(executable_path=DRIVER, options=options)


class IsolatedHome(unittest.TestCase):
    """Each test gets its own data and cache folders, kept across the sessions it starts."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="halvenor-webdriver-")
        self.saved = {name: os.environ.get(name) for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME")}
        os.environ["XDG_DATA_HOME"] = os.path.join(self.home, "data")
        os.environ["XDG_CACHE_HOME"] = os.path.join(self.home, "cache")

    def tearDown(self):
        for name, value in self.saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        shutil.rmtree(self.home, ignore_errors=True)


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
            # The module bundle has drawn the interface into its root.
            self.assertGreater(driver.execute_script("return document.getElementById('root').childElementCount"), 0)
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
