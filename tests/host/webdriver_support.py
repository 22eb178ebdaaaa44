"""Shared by the end-to-end tests: WebDriver sessions on the real program through WebKitWebDriver.

A session starts the program with "--automation"; only a build with HALVENOR_AUTOMATION hands its window
to the session. Each test keeps its own data and cache folders so that runs never share storage.
"""

import os
import shutil
import tempfile
import unittest

from selenium import webdriver

DRIVER = "/usr/bin/WebKitWebDriver"
# The name the program gives its automation session; WebKitWebDriver matches `browserName` against it.
BROWSER_NAME = "Halvenor"


def start_session(program, extra_arguments=()):
    options = webdriver.WebKitGTKOptions()
    options.binary_location = program
    options.add_argument("--automation")
    for argument in extra_arguments:
        options.add_argument(argument)
    options.set_capability("browserName", BROWSER_NAME)
    return webdriver.WebKitGTK(executable_path=DRIVER, options=options)


class IsolatedHome(unittest.TestCase):
    """Each test gets its own XDG data and cache folders, kept across the sessions it starts, and its own
    application name on the session bus."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="halvenor-webdriver-")
        self.saved = {name: os.environ.get(name)
                      for name in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "HALVENOR_APPLICATION_ID")}
        os.environ["XDG_DATA_HOME"] = os.path.join(self.home, "data")
        os.environ["XDG_CACHE_HOME"] = os.path.join(self.home, "cache")
        # One running instance per application name: programs of other tests on the same bus must not
        # take this one's starts (heeded by builds made for automated tests only).
        os.environ["HALVENOR_APPLICATION_ID"] = "com.halvenor.zentrik.webdriver%d" % os.getpid()

    def tearDown(self):
        for name, value in self.saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        shutil.rmtree(self.home, ignore_errors=True)
