"""Shared by the end-to-end tests: WebDriver sessions on the real program through WebKitWebDriver.

A session starts the program with "--automation"; only a build with HALVENOR_AUTOMATION hands its window
to the session. Each test keeps its own data and cache folders so that runs never share storage.
"""

import os
import shutil
import signal
import tempfile
import time
import unittest

from selenium import webdriver

DRIVER = "/usr/bin/WebKitWebDriver"
# The name the program gives its automation session; WebKitWebDriver matches `browserName` against it.
BROWSER_NAME = "Halvenor"


class _Session(webdriver.WebKitGTK):
    """A session whose driver is stopped when the session cannot start: left to the collector, the driver
    (and the program it launched) could outlive the test and hold its output open."""

    def __init__(self, **kwargs):
        try:
            super().__init__(**kwargs)
        except BaseException:
            service = getattr(self, "service", None)
            if service is not None:
                service.stop()
            raise


def start_session(program, extra_arguments=()):
    options = webdriver.WebKitGTKOptions()
    options.binary_location = program
    options.add_argument("--automation")
    for argument in extra_arguments:
        options.add_argument(argument)
    options.set_capability("browserName", BROWSER_NAME)
    return _Session(executable_path=DRIVER, options=options)


def _processes_with(variable):
    """Pids of this user's processes whose environment holds the given NAME=value."""
    marker = variable.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as environ:
                if marker in environ.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def _is_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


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
        # A program that its driver left running (a refused session's, for one) would keep this test's
        # output open after it ends: it is ended here, with whatever it started.
        marker = "HALVENOR_APPLICATION_ID=" + os.environ["HALVENOR_APPLICATION_ID"]
        for pid in _processes_with(marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        while not all(_is_gone(pid) for pid in _processes_with(marker)):
            time.sleep(0.05)
        for name, value in self.saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        shutil.rmtree(self.home, ignore_errors=True)
