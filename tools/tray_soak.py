"""Soak of the program's life in the tray, compressed, run by hand (not part of `make test`).

The real program, its window driven through WebKitWebDriver, connected to the project's fake service
(tools/soak_service.cpp: the tests' loopback HTTPS fake with a connected computer and the test runtime),
with a mock notification server on the session bus and a stand-in browser. For N minutes, each about:
  every 20 s   a sync or a connection check asked for from the page (alternately)
  every 30 s   two notifications handed over by the service's claim: shown, then each closed by the
               server, every 7th clicked instead
  every 90 s   the command poll finds a command waiting (the program runs a sync)
  every 5 min  the page reloaded
  every 3 min  the window hidden as a close button hides it, then shown again from the tray 30 s later
  every 4 min  a 503 or a 10 s hang of one of the service's endpoints
Every 30 s it samples the page's web process, the program and the network process: anonymous memory
(smaps_rollup), resident memory, descriptors and threads. At the end it prints, for each process, the
growth per hour of the anonymous memory's low points (the lowest sample of each 5-minute window, after the
first 10 minutes, fitted by least squares) and of descriptors and threads, and whether every call was
answered and the program stayed alive.

The page is painted as the program paints it outside a WebDriver session: without a GPU (no render node),
on the processor and without compositing; --composited keeps the compositing a WebDriver session gets.
--still-figure stops the connected view's figure (the desktop's "reduce motion", which the page follows),
to tell what its frames cost from the rest; --without ACTIVITY leaves out one of: calls, notifications,
commands, reloads, hide, faults (repeatable); --reload-seconds changes the time between reloads.

Usage (a build with HALVENOR_AUTOMATION, the targets halvenor and soak_service):
  nice bash scripts/with-session.sh /usr/bin/python3 tools/tray_soak.py --build build-test \\
      [--minutes 120] [--samples FILE.csv] [--still-figure] [--without reloads …] [--seed N]
"""

import argparse
import ctypes
import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "host"))

from gi.repository import Gio, GLib  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from webdriver_support import start_session  # noqa: E402

ACTIVITIES = ("calls", "notifications", "commands", "reloads", "hide", "faults")
SAMPLE_SECONDS = 30
WINDOW_SECONDS = 300
SETTLE_SECONDS = 600
# Bound for anything awaited from the program: far above its time on a busy machine.
LONG = 120

CALL = """
const [name, done] = arguments;
window.__HALVENOR__.invoke(name, {}).then(() => done("resolved"), () => done("rejected"));
"""

CONNECTED = "return document.readyState === 'complete' && !!document.querySelector('.ready-workspace')"

NOTIFICATIONS = ("org.freedesktop.Notifications", "/org/freedesktop/Notifications")


def log(text):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), text), flush=True)


# --- processes

def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def command_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return ""


KEYS = ("anon", "rss", "fds", "threads", "cpu")
TICKS = os.sysconf("SC_CLK_TCK")


def figures_of(pid):
    """(anonymous KiB, resident KiB, descriptors, threads, CPU seconds so far) of a process; None when it is
    gone."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as rollup:
            fields = dict(line.split(":", 1) for line in rollup.read().splitlines()[1:])
        with open("/proc/%d/status" % pid) as status:
            threads = next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
        with open("/proc/%d/stat" % pid) as stat:
            times = stat.read().rsplit(")", 1)[1].split()
        descriptors = len(os.listdir("/proc/%d/fd" % pid))
    except (OSError, StopIteration):
        return None
    cpu = (int(times[11]) + int(times[12])) / TICKS
    return int(fields["Anonymous"].split()[0]), int(fields["Rss"].split()[0]), descriptors, threads, cpu


class Processes:
    """The program (the driver's child) and its web and network processes, found afresh each time."""

    def __init__(self, driver):
        self.driver_pid = driver.service.process.pid

    def program(self):
        for pid in children_of(self.driver_pid):
            if command_name(pid) == "halvenor":
                return pid
        return None

    def all(self):
        program = self.program()
        if program is None:
            return {}
        found = {"program": program}
        for pid in children_of(program):
            name = command_name(pid)
            if name.startswith("WebKitWebProces"):
                found["page"] = pid
            elif name.startswith("WebKitNetworkPr"):
                found["network"] = pid
        return found


# --- the desktop: the window's close button, the tray, the notification server

class X11:
    """Just enough of libX11 to close the program's window as a window manager's close button does."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        pass

    Event._fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    def __init__(self):
        lib = ctypes.CDLL("libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                   ctypes.POINTER(ctypes.c_uint)]
        lib.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                           ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                           ctypes.POINTER(ctypes.c_void_p)]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        lib.XFlush.argtypes = [ctypes.c_void_p]
        lib.XFree.argtypes = [ctypes.c_void_p]
        self.lib = lib
        self.display = lib.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")
        # Windows that go away while they are looked at only mean "not this one".
        self.handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, error: 0)
        lib.XSetErrorHandler(self.handler)

    def _pid_of(self, window):
        kind, size, items, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        atom = self.lib.XInternAtom(self.display, b"_NET_WM_PID", 0)
        if self.lib.XGetWindowProperty(self.display, window, atom, 0, 1, 0, 0, ctypes.byref(kind), ctypes.byref(size),
                                       ctypes.byref(items), ctypes.byref(after), ctypes.byref(data)) != 0:
            return None
        pid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if data.value and items.value == 1 else None
        if data.value:
            self.lib.XFree(data)
        return pid

    def windows_of(self, pid):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        top = self.lib.XDefaultRootWindow(self.display)
        if not self.lib.XQueryTree(self.display, top, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                                   ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value) if self._pid_of(children[i]) == pid]
        if children:
            self.lib.XFree(children)
        return found

    def request_close(self, window):
        event = X11.Event()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = self.lib.XInternAtom(self.display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = self.lib.XInternAtom(self.display, b"WM_DELETE_WINDOW", 0)
        self.lib.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.display)


def bus_call(bus, name, path, interface, method, parameters=None, reply=None):
    return bus.call_sync(name, path, interface, method, parameters,
                         GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, 30000, None)


def owner_of_pid(bus, pid):
    """The program's unique name on the bus: the connection that the process owns."""
    names = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                     None, "(as)").unpack()[0]
    for name in names:
        if not name.startswith(":"):
            continue
        try:
            owner_pid = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)").unpack()[0]
        except GLib.Error:
            continue
        if owner_pid == pid:
            try:
                bus_call(bus, name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Id")), "(v)")
                return name
            except GLib.Error:
                continue
    return None


class NotificationServer:
    """python-dbusmock's notification server, as the desktop's: it shows, closes and clicks."""

    def __init__(self, bus, log_path):
        self.bus = bus
        self.output = open(log_path, "w")
        self.process = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon",
                                         "-p", '{"capabilities": "body body-markup actions"}'],
                                        stdout=self.output, stderr=subprocess.STDOUT)
        wait_for(lambda: self.owned(), "the notification server")

    def owned(self):
        return bus_call(self.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "NameHasOwner", GLib.Variant("(s)", (NOTIFICATIONS[0],)), "(b)").unpack()[0]

    def shown(self):
        """How many Notify calls have come so far (the server numbers its notifications from 1)."""
        calls = bus_call(self.bus, *NOTIFICATIONS, "org.freedesktop.DBus.Mock", "GetCalls", None,
                         "(a(tsav))").unpack()[0]
        return sum(1 for call in calls if call[1] == "Notify")

    def emit(self, signal, signature, values):
        arguments = [GLib.Variant(kind, value) for kind, value in zip(signature, values)]
        bus_call(self.bus, *NOTIFICATIONS, "org.freedesktop.DBus.Mock", "EmitSignal",
                 GLib.Variant("(sssav)", (NOTIFICATIONS[0], signal, signature, arguments)))

    def stop(self):
        self.process.terminate()
        self.process.wait()
        self.output.close()


def wait_for(condition, what, seconds=LONG):
    """Waits for `condition`, asked again every 0.2 s; the bound only ends a hang."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("waited %d s for %s" % (seconds, what))
        time.sleep(0.2)


# --- the session's desktop

def prepare_desktop(still_figure):
    """The stand-in browser (links the program opens are written down, never opened) and, when asked, the
    desktop's "reduce motion" (GTK's animations off, which WebKitGTK hands to the page)."""
    data, config = os.environ["XDG_DATA_HOME"], os.environ["XDG_CONFIG_HOME"]
    root = os.path.dirname(data)
    recorder = os.path.join(root, "record-page")
    with open(recorder, "w") as script:
        script.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s\n" % os.path.join(root, "opened.txt"))
    os.chmod(recorder, 0o700)
    os.makedirs(os.path.join(data, "applications"), exist_ok=True)
    with open(os.path.join(data, "applications", "page-recorder.desktop"), "w") as entry:
        entry.write("[Desktop Entry]\nType=Application\nName=Page recorder\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/https;\n" % recorder)
    with open(os.path.join(config, "mimeapps.list"), "w") as defaults:
        defaults.write("[Default Applications]\nx-scheme-handler/https=page-recorder.desktop\n")
    if still_figure:
        os.makedirs(os.path.join(config, "gtk-3.0"), exist_ok=True)
        with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as settings:
            settings.write("[Settings]\ngtk-enable-animations=false\n")
    return os.path.join(root, "opened.txt")


class Service:
    """tools/soak_service.cpp, driven over its standard input."""

    def __init__(self, path, log_path):
        self.errors = open(log_path, "w")
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors,
                                        text=True, bufsize=1)
        first = self.process.stdout.readline()
        if not first:
            raise RuntimeError("the fake service did not start (see %s)" % log_path)
        self.env = json.loads(first)["env"]

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        answer = self.process.stdout.readline().strip()
        if answer != "ok" and not answer.startswith("{"):
            raise RuntimeError("the fake service said %r to %r" % (answer, line))
        return answer

    def stop(self):
        self.process.stdin.close()
        self.process.wait()
        self.errors.close()


# --- the figures

def low_points(samples, key):
    """(minutes, value) of the lowest sample of each full 5-minute window after the first 10 minutes."""
    lows = []
    start = SETTLE_SECONDS
    end = samples[-1]["t"] if samples else 0
    while start + WINDOW_SECONDS <= end + SAMPLE_SECONDS / 2:
        window = [s for s in samples if start <= s["t"] < start + WINDOW_SECONDS and s.get(key) is not None]
        if window:
            low = min(window, key=lambda s: s[key])
            lows.append((low["t"] / 60.0, low[key]))
        start += WINDOW_SECONDS
    return lows


def slope_per_hour(points):
    """The least-squares slope of (minutes, value) points, per hour; None with fewer than two."""
    if len(points) < 2:
        return None
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    spread = sum((x - mean_x) ** 2 for x, _ in points)
    if spread == 0:
        return None
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / spread * 60


def report(samples, figures, elapsed, settings):
    print()
    print("ran %.1f min (%s); %d samples" % (elapsed / 60, settings, len(samples)))
    print("page calls: %d (%d resolved, %d rejected, %d unanswered); reloads %d; hide/show %d; notifications "
          "shown %d (%d clicked, %d closed); commands %d; faults %d (503: %d, hangs: %d)"
          % (figures["calls"], figures["resolved"], figures["rejected"], figures["unanswered"], figures["reloads"],
             figures["hides"], figures["shown"], figures["clicked"], figures["closed"], figures["commands"],
             figures["faults"], figures["503"], figures["hangs"]))
    for name in ("page", "program", "network"):
        rows = [s for s in samples if s.get(name + ".anon") is not None]
        if not rows:
            print("%-8s no samples" % name)
            continue
        lows = low_points(samples, name + ".anon")
        slope = slope_per_hour(lows)
        settled = [s for s in rows if s["t"] >= SETTLE_SECONDS] or rows
        first, last = settled[0], rows[-1]
        print("%-8s anonymous %.1f -> %.1f MiB (start %.1f); 5-min lows after 10 min: %s; growth of the lows %s"
              % (name, first[name + ".anon"] / 1024, last[name + ".anon"] / 1024, rows[0][name + ".anon"] / 1024,
                 " ".join("%.1f" % (v / 1024) for _, v in lows) or "-",
                 "%+.1f MiB/h" % (slope / 1024) if slope is not None else "-"))
        same = [s for s in rows if s[name + ".pid"] == rows[-1][name + ".pid"]]
        if len(same) > 1 and same[-1]["t"] > same[0]["t"]:
            print("%-8s CPU %.1f %% of one core (%s)" % (
                "", 100 * (same[-1][name + ".cpu"] - same[0][name + ".cpu"]) / (same[-1]["t"] - same[0]["t"]),
                "the whole run" if len(same) == len(rows) else "since its process last changed"))
        for key, label in (("fds", "descriptors"), ("threads", "threads")):
            values = [s[name + "." + key] for s in settled]
            trend = slope_per_hour([(s["t"] / 60.0, s[name + "." + key]) for s in settled])
            print("%-8s %s %d at 10 min -> %d at the end (min %d, max %d)%s"
                  % ("", label, values[0], values[-1], min(values), max(values),
                     "; trend %+.1f/h" % trend if trend is not None else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-test", help="the build folder (halvenor and soak_service)")
    parser.add_argument("--minutes", type=float, default=120)
    parser.add_argument("--samples", help="also write every sample to this CSV file")
    parser.add_argument("--still-figure", action="store_true", help="the desktop asks for reduced motion")
    parser.add_argument("--composited", action="store_true", help="keep the compositing of a WebDriver session")
    parser.add_argument("--without", action="append", default=[], choices=ACTIVITIES)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--reload-seconds", type=float, default=300, help="the mean time between reloads")
    args = parser.parse_args()
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ or "DISPLAY" not in os.environ:
        parser.error("run it inside scripts/with-session.sh")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    program = os.path.abspath(os.path.join(args.build, "src", "host", "halvenor"))
    service_path = os.path.abspath(os.path.join(args.build, "tests", "soak_service"))
    root = os.path.dirname(os.environ["XDG_DATA_HOME"])
    enabled = set(ACTIVITIES) - set(args.without)
    settings = "seed %d, figure %s, %s, reloads every %.0f s, without %s" % (
        seed, "still" if args.still_figure else "moving", "composited" if args.composited else "as the program paints",
        args.reload_seconds, ", ".join(sorted(args.without)) or "nothing")

    opened = prepare_desktop(args.still_figure)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    server = NotificationServer(bus, os.path.join(root, "notification-server.log"))
    service = Service(service_path, os.path.join(root, "service.log"))
    os.environ.update(service.env)
    os.environ["NO_AT_BRIDGE"] = "1"
    no_gpu = not any(name.startswith("renderD") for name in (os.listdir("/dev/dri") if os.path.isdir("/dev/dri") else []))
    if no_gpu and not args.composited:
        os.environ.setdefault("WEBKIT_DISABLE_COMPOSITING_MODE", "1")
    x11 = X11()

    figures = dict.fromkeys(("calls", "resolved", "rejected", "unanswered", "reloads", "hides", "shown", "clicked",
                             "closed", "commands", "faults", "503", "hangs"), 0)
    samples = []
    csv = open(args.samples, "w") if args.samples else None
    if csv:
        csv.write("seconds," + ",".join("%s.%s" % (name, key) for name in ("page", "program", "network")
                                      for key in KEYS) + "\n")

    log("soak of %.0f min: %s" % (args.minutes, settings))
    driver = start_session(program)
    driver.set_script_timeout(LONG)
    processes = Processes(driver)
    failure = None
    start = time.monotonic()
    try:
        WebDriverWait(driver, LONG).until(lambda d: d.execute_script(CONNECTED))
        tray = owner_of_pid(bus, processes.program())
        if tray is None:
            raise RuntimeError("the program's tray item is not on the bus")
        now = 0.0
        due = {"sample": 0.0, "call": 20.0, "notify": 30.0, "command": 90.0, "reload": args.reload_seconds, "hide": 180.0,
               "show": None, "fault": 240.0}
        handled = 0  # notifications of the server already closed or clicked
        next_call = "sync_now"
        while now < args.minutes * 60:
            if due["sample"] <= now:
                sample = {"t": round(now)}
                for name, pid in processes.all().items():
                    values = figures_of(pid)
                    if values is not None:
                        sample[name + ".pid"] = pid
                        for key, value in zip(KEYS, values):
                            sample[name + "." + key] = value
                samples.append(sample)
                if csv:
                    csv.write("%d,%s\n" % (sample["t"], ",".join(
                        str(sample.get("%s.%s" % (name, key), "")) for name in ("page", "program", "network")
                        for key in KEYS)))
                    csv.flush()
                if len(samples) % 10 == 1:
                    log("page %s MiB, %s fds, %s threads; program %s MiB"
                        % (round(sample.get("page.anon", 0) / 1024, 1), sample.get("page.fds"),
                           sample.get("page.threads"), round(sample.get("program.anon", 0) / 1024, 1)))
                due["sample"] += SAMPLE_SECONDS
            if "calls" in enabled and due["call"] <= now:
                outcome = driver.execute_async_script(CALL, next_call)
                figures["calls"] += 1
                figures[outcome if outcome in ("resolved", "rejected") else "unanswered"] += 1
                next_call = "check_connection" if next_call == "sync_now" else "sync_now"
                due["call"] = now + rng.uniform(15, 25)
            if "notifications" in enabled and due["notify"] <= now:
                service.ask("notify 2")
                due["notify"] = now + rng.uniform(25, 35)
            if "notifications" in enabled:
                # What the server has shown is closed by it, every 7th clicked instead.
                for number in range(handled + 1, server.shown() + 1):
                    if number % 7 == 0:
                        server.emit("ActionInvoked", "us", (number, "default"))
                        figures["clicked"] += 1
                    else:
                        server.emit("NotificationClosed", "uu", (number, 2))
                        figures["closed"] += 1
                    figures["shown"] += 1
                    handled = number
            if "commands" in enabled and due["command"] <= now:
                service.ask("command")
                figures["commands"] += 1
                due["command"] = now + rng.uniform(75, 105)
            if "reloads" in enabled and due["reload"] <= now:
                driver.execute_script("location.reload()")
                figures["reloads"] += 1
                WebDriverWait(driver, LONG).until(lambda d: d.execute_script(CONNECTED))
                due["reload"] = now + args.reload_seconds * rng.uniform(0.9, 1.1)
            if "hide" in enabled and due["hide"] <= now and due["show"] is None:
                for window in x11.windows_of(processes.program()):
                    x11.request_close(window)
                wait_for(lambda: driver.execute_script("return document.visibilityState") == "hidden", "hiding")
                figures["hides"] += 1
                due["show"] = now + 30
            if due["show"] is not None and due["show"] <= now:
                bus_call(bus, tray, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         GLib.Variant("(ii)", (0, 0)))
                wait_for(lambda: driver.execute_script("return document.visibilityState") == "visible", "showing")
                due["show"] = None
                due["hide"] = now + rng.uniform(150, 210)
            if "faults" in enabled and due["fault"] <= now:
                endpoint = rng.choice(["identity", "command", "claim", "first-use"])
                if rng.random() < 0.5:
                    service.ask("fail %s 503" % endpoint)
                    figures["503"] += 1
                else:
                    service.ask("hang %s 10" % endpoint)
                    figures["hangs"] += 1
                figures["faults"] += 1
                due["fault"] = now + rng.uniform(200, 280)
            if processes.program() is None:
                raise RuntimeError("the program is gone")
            time.sleep(0.5)
            now = time.monotonic() - start
    except (WebDriverException, RuntimeError, GLib.Error) as error:
        failure = "%s: %s" % (type(error).__name__, " ".join(str(error).split())[:300] or repr(error))
    finally:
        elapsed = time.monotonic() - start
        try:
            driver.quit()
        except WebDriverException:
            pass
        service.stop()
        server.stop()
        if csv:
            csv.close()

    report(samples, figures, elapsed, settings)
    if os.path.exists(opened):
        with open(opened) as pages:
            print("pages opened in the browser: %d" % len(pages.read().splitlines()))
    if failure:
        print("STOPPED at %.0f s by %s" % (elapsed, failure))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
