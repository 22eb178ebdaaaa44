"""Stress of the real window's bridge, run by hand (not part of `make test`).

Drives the real program through WebKitWebDriver for a given time with a random mix of: bursts of concurrent
calls, reloads, minimise and restore, and silences of 12 to 25 s while the page listens, each followed by an
event and a burst. The engine replaces its script context after about ten seconds without messages, so the
silences put every answer the program holds (the page's open events request) past that point. WebKit's
system allocator (Malloc=1) is on unless --engine-allocator is given, so that a read of freed memory in the
engine crashes at once instead of going unnoticed.

Usage (a build with HALVENOR_AUTOMATION):
  bash scripts/with-session.sh /usr/bin/python3 tools/bridge_stress.py --program build-test/src/host/halvenor \
      [--minutes 15] [--seed N]
Prints the figures at the end (duration, calls, reloads, minimise/restore cycles, silences, events) and
whether the program was alive; exits 1 when it was not.
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "host"))

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from webdriver_support import BROWSER_NAME, DRIVER  # noqa: E402

# Commands that change nothing in the program, answered on the main thread or by tasks.
COMMANDS = [
    ("plugin:app|version", {}),
    ("get_companion_snapshot", {}),
    ("get_sync_overview", {}),
    ("pending_consents", {}),
    ("ended_terminal_connection", {}),
    ("last_connection_check", {}),
    ("get_notification_settings", {}),
    ("get_first_use", {}),
    ("open_attention", {}),  # rejected for its missing argument: a rejection's path
]

# A burst: `count` calls at once, each settling once; answers the number that resolved, that rejected and
# that settled twice or not at all.
BURST = """
const [commands, count, done] = arguments;
let resolved = 0, rejected = 0, twice = 0;
const calls = [];
for (let i = 0; i < count; ++i) {
  const [name, args] = commands[i % commands.length];
  let settled = false;
  const mark = () => { if (settled) twice += 1; settled = true; };
  calls.push(window.__HALVENOR__.invoke(name, args).then(() => { mark(); resolved += 1; },
                                                         () => { mark(); rejected += 1; }));
}
Promise.all(calls).then(() => done({resolved, rejected, twice}));
"""

# The page listens for the stress event (as the interface listens for its own) and counts what arrives.
LISTEN = """
const done = arguments[0];
window.__stressGot = [];
window.__HALVENOR__.listen('stress-event', (p) => window.__stressGot.push(p)).then(() => done(true), () => done(false));
"""

EMIT = """
const [n, done] = arguments;
window.__HALVENOR__.emit('stress-event', {n}).then(() => done(true), () => done(false));
"""


class Figures:
    def __init__(self):
        self.calls = 0
        self.resolved = 0
        self.rejected = 0
        self.settled_twice = 0
        self.reloads = 0
        self.minimise_restore = 0
        self.silences = 0
        self.silent_seconds = 0.0
        self.events_sent = 0
        self.events_received = 0


def start_session(program, log_path):
    """A session as the end-to-end tests start one, with the driver's and the program's output in a file."""
    options = webdriver.WebKitGTKOptions()
    options.binary_location = program
    options.add_argument("--automation")
    options.set_capability("browserName", BROWSER_NAME)
    return webdriver.WebKitGTK(executable_path=DRIVER, options=options, service_log_path=log_path)


def wait_for_bridge(driver):
    WebDriverWait(driver, 120).until(lambda d: d.execute_script(
        "return document.readyState === 'complete' && typeof window.__HALVENOR__ === 'object'"))


def listen(driver):
    if not driver.execute_async_script(LISTEN):
        raise RuntimeError("the page could not listen")


def burst(driver, figures, count):
    outcome = driver.execute_async_script(BURST, COMMANDS, count)
    figures.calls += count
    figures.resolved += outcome["resolved"]
    figures.rejected += outcome["rejected"]
    figures.settled_twice += outcome["twice"]
    if outcome["resolved"] + outcome["rejected"] != count:
        raise RuntimeError("calls that never settled: %r" % outcome)


def event_after_silence(driver, figures, rng):
    seconds = rng.uniform(12, 25)
    time.sleep(seconds)
    figures.silences += 1
    figures.silent_seconds += seconds
    figures.events_sent += 1
    if not driver.execute_async_script(EMIT, figures.events_sent):
        raise RuntimeError("the event was refused")
    WebDriverWait(driver, 60).until(
        lambda d: d.execute_script("return window.__stressGot.length") >= 1)
    figures.events_received += driver.execute_script(
        "const n = window.__stressGot.length; window.__stressGot = []; return n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--minutes", type=float, default=15)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--engine-allocator", action="store_true", help="leave WebKit's own allocator on")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)

    home = tempfile.mkdtemp(prefix="halvenor-bridge-stress-")
    os.environ["XDG_DATA_HOME"] = os.path.join(home, "data")
    os.environ["XDG_CACHE_HOME"] = os.path.join(home, "cache")
    os.environ["XDG_CONFIG_HOME"] = os.path.join(home, "config")
    os.environ["HALVENOR_APPLICATION_ID"] = "com.halvenor.zentrik.stress%d" % os.getpid()
    if not args.engine_allocator:
        os.environ["Malloc"] = "1"

    figures = Figures()
    start = time.monotonic()
    deadline = start + args.minutes * 60
    log_path = os.path.join(home, "program.log")
    driver = start_session(os.path.abspath(args.program), log_path)
    alive = False
    failure = None
    try:
        wait_for_bridge(driver)
        listen(driver)
        while time.monotonic() < deadline:
            action = rng.choices(["burst", "reload", "minimise", "silence"], weights=[6, 2, 1, 2])[0]
            if action == "burst":
                burst(driver, figures, rng.randint(50, 1500))
            elif action == "reload":
                driver.refresh()
                figures.reloads += 1
                wait_for_bridge(driver)
                listen(driver)
                # Calls while the new page is still starting up, as a user's reload meets them.
                burst(driver, figures, rng.randint(10, 200))
            elif action == "minimise":
                driver.minimize_window()
                burst(driver, figures, rng.randint(10, 300))
                driver.set_window_rect(width=900, height=640)
                figures.minimise_restore += 1
            else:
                event_after_silence(driver, figures, rng)
                burst(driver, figures, 1000)
        # Still answering at the end.
        burst(driver, figures, 100)
        alive = True
    except (WebDriverException, RuntimeError) as error:
        failure = "%s: %s" % (type(error).__name__, " ".join(str(error).split())[:300] or repr(error))
    finally:
        elapsed = time.monotonic() - start
        try:
            driver.quit()
        except WebDriverException:
            pass
        with open(log_path, errors="replace") as log:
            program_output = log.read().splitlines()
        shutil.rmtree(home, ignore_errors=True)

    print("seed %d, system allocator %s" % (seed, "off" if args.engine_allocator else "on (Malloc=1)"))
    print("ran %.0f s: %d calls (%d resolved, %d rejected, %d settled twice), %d reloads, "
          "%d minimise/restore, %d silences (%.0f s in all), events %d sent / %d received"
          % (elapsed, figures.calls, figures.resolved, figures.rejected, figures.settled_twice, figures.reloads,
             figures.minimise_restore, figures.silences, figures.silent_seconds, figures.events_sent,
             figures.events_received))
    if alive:
        print("alive at the end")
        return 0
    print("NOT alive: stopped at %.0f s by %s" % (elapsed, failure))
    print("the last lines of the driver's and the program's output:")
    for line in program_output[-25:]:
        print("  " + line)
    return 1


if __name__ == "__main__":
    sys.exit(main())
