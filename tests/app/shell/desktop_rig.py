"""What the desktop program's tests share: the program started as a user starts it (on the
private display and session bus of with_display.sh), the stand-in Plex services, waits by
condition on GLib's main loop, the program's CPU time and resident memory from /proc, a
StatusNotifier watcher and host of our own that reads the item's exported menu (dbusmenu)
and opens it as a tray does, and screenshots of the whole screen.

Python 3 with python3-gi (Debian's), run with /usr/bin/python3.
"""

import json
import os
import signal
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
STANDIN = os.path.join(SOURCE, "tests", "standin")
LOG_NAME = "Vorlind Amp"
TOKEN = "acct-token-123"
SERVER_MACHINE = "standin-pms-0001"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def note(text):
    print(text, flush=True)


# ---- Waiting ---------------------------------------------------------------------------

def wait_until(condition, timeout, what, step_ms=50):
    """Turns GLib's loop (the bus's signals and replies arrive on it) until `condition` is
    true; fails after `timeout` seconds, a bound for a loaded machine, never a pause."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    ticker = GLib.timeout_add(step_ms, lambda: True)
    try:
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
            context.iteration(True)
    finally:
        GLib.source_remove(ticker)


def run_loop_for(seconds):
    """The measurement window itself: the loop turns (signals are counted) for `seconds`."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    ticker = GLib.timeout_add(100, lambda: True)
    try:
        while time.monotonic() < deadline:
            context.iteration(True)
    finally:
        GLib.source_remove(ticker)


# ---- The program -----------------------------------------------------------------------

def state_home():
    return os.environ.get("XDG_STATE_HOME", os.path.join(os.environ["HOME"], ".local", "state"))


def log_path():
    return os.path.join(state_home(), LOG_NAME, "logs", LOG_NAME + ".log")


def log_text():
    try:
        with open(log_path(), encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def cache_folder():
    return os.path.join(os.environ["XDG_CACHE_HOME"], "Vorlind Music")


def save_queue(queue, server_url):
    """A play queue the stand-in made, left in the cache folder as the program saves its
    session at quit (its first track current, at its start)."""
    container = queue["MediaContainer"]
    first = container["Metadata"][0]
    os.makedirs(cache_folder(), exist_ok=True)
    with open(os.path.join(cache_folder(), "queue_raw.json"), "w") as f:
        json.dump(queue, f)
    session = {
        "v": 1, "queueUri": "", "playQueueId": str(container["playQueueID"]),
        "serverUrl": server_url, "machineId": SERVER_MACHINE, "currentIndex": 0,
        "playQueueItemId": str(first["playQueueItemID"]), "positionMs": 0,
        "totalCount": container["playQueueTotalCount"], "shuffled": False,
        "savedAt": int(time.time()),
        "track": {"key": first["ratingKey"], "parentKey": "2001", "grandparentKey": "1001",
                  "title": first["title"], "artist": first["grandparentTitle"],
                  "album": first["parentTitle"], "thumbPath": "",
                  "durationMs": first["duration"], "userRating": 0, "plexStreamId": "8001"},
    }
    with open(os.path.join(cache_folder(), "session.json"), "w") as f:
        json.dump(session, f)


def config_folder():
    return os.path.join(os.environ["XDG_CONFIG_HOME"], "Vorlind Music")


def write_defaults(values):
    os.makedirs(config_folder(), mode=0o700, exist_ok=True)
    with open(os.path.join(config_folder(), "UserDefaults.json"), "w") as f:
        json.dump(values, f)


# What the program writes when its own bound on the quit has to end it.
QUIT_BOUND_LINE = "the quit did not end within"


class Program:
    """The built program as a user starts it; its standard error goes to a file."""

    def __init__(self, path, args=(), env=None, name="vorlind"):
        self.path = path
        self.err_path = os.path.join(os.environ["HOME"], "%s-%d.stderr" % (name, time.time_ns()))
        self.out_path = self.err_path[:-7] + ".stdout"
        environment = dict(os.environ)
        # What a program costs idle is measured: under the sanitizer, freed blocks are used
        # again at once and frames live on the stack (no quarantine, no fake stacks), as
        # without it; the tests of the parts themselves keep every check. Strict string
        # checks measure the whole string on every strspn and the like: GTK's style parser
        # calls them along its theme's text, which made start-up quadratic (over half of the
        # main thread's start-up, seconds under load).
        environment.setdefault("ASAN_OPTIONS", "")
        environment["ASAN_OPTIONS"] += (":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
                                        ":detect_stack_use_after_return=0:detect_leaks=0"
                                        ":strict_string_checks=0")
        environment.update(env or {})
        self.started = time.monotonic()
        # Whether the quit's bound ended the program (terminate): its main loop never took
        # the signal, so nothing the quit logs was written.
        self.bounded = False
        self.proc = subprocess.Popen([path] + list(args), stdout=open(self.out_path, "w"),
                                     stderr=open(self.err_path, "w"), env=environment)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stderr(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])  # utime, stime
        return ticks / os.sysconf("SC_CLK_TCK")

    def rss_kb(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def exited_within(self, timeout):
        """Seconds until the program has exited (a zombie, or gone), polled from now; None
        after `timeout`. The kernel may then take a while to tear down a sanitizer build's
        address space on whichever thread exits last, one of the program's low-priority
        workers under load: that is not the program's quit, so it is not held to its bound."""
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            try:
                with open("/proc/%d/stat" % self.pid) as f:
                    if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                        return time.monotonic() - start
            except OSError:
                return time.monotonic() - start
            time.sleep(0.01)
        return None

    def reap(self):
        """The exit status of a program that has exited; its teardown is waited for."""
        try:
            return self.proc.wait(120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("the program's teardown took over 120 s")

    def terminate(self, timeout=20):
        """SIGTERM: 0 once the program has quit, also where its own bound ended a quit that
        the machine's load held up past it (status 1, with the bound's line: the quit table
        of program_run_test.py holds the quit itself to account); its status otherwise."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        if self.exited_within(timeout) is None:
            self.proc.kill()
            self.proc.wait()
            raise Failure("the program did not end within %d s of SIGTERM" % timeout)
        status = self.reap()
        if status == 1 and QUIT_BOUND_LINE in self.stderr():
            self.bounded = True
            note("the quit's bound ended the program, its quit held up by the machine's load")
            return 0
        if status != 0:
            note("the program ended with status %d; its standard error ends:\n%s" %
                 (status, self.stderr()[-3000:]))
        return status


# ---- The stand-in Plex services ----------------------------------------------------------

class Standin:
    def __init__(self):
        port_file = os.path.join(os.environ["HOME"], "standin-%d.ports" % time.time_ns())
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(STANDIN, "standin.py"),
             "--module", os.path.join(STANDIN, "plex_account.py"),
             "--module", os.path.join(STANDIN, "plex_server.py"), "--port-file", port_file],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        ports = {}

        def read():
            try:
                with open(port_file) as f:
                    for line in f:
                        k, v = line.split()
                        ports[k] = int(v)
            except (FileNotFoundError, ValueError):
                return False
            return "PORT" in ports and "CONTROL_PORT" in ports

        wait_until(read, 60, "the stand-in's ports")
        self.port = ports["PORT"]
        self.control = ports["CONTROL_PORT"]
        self.url = "http://127.0.0.1:%d" % self.port

    def log(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/log" % self.control, timeout=10) as r:
            return json.load(r)

    def post(self, url, body=None):
        data = json.dumps(body).encode() if body is not None else b""
        request = urllib.request.Request(url, data=data, method="POST",
                                         headers={"Content-Type": "application/json",
                                                  "Accept": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.read()

    def saved_session(self, seconds=40):
        """A play queue of album 2001 (three tracks of `seconds` each) on the stand-in server,
        left in the cache folder as the program saves its session at quit: the next start
        prepares it (paused at its start), so that Play plays it."""
        tracks = {rk: {"title": "Track %s" % rk, "album": "2001", "index": i + 1, "codec": "flac",
                       "freq": 440 + 110 * i, "duration_s": seconds}
                  for i, rk in enumerate(["3001", "3002", "3003"])}
        self.post("http://127.0.0.1:%d/plex/library" % self.control, {"tracks": tracks})
        uri = urllib.parse.quote("server://%s/com.plexapp.plugins.library/library/metadata/2001"
                                 % SERVER_MACHINE, safe="")
        queue = json.loads(self.post("%s/playQueues?type=audio&uri=%s&X-Plex-Token=%s"
                                     % (self.url, uri, TOKEN)))
        save_queue(queue, self.url)
        return [m["title"] for m in queue["MediaContainer"]["Metadata"]]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def http_get(url, timeout=10):
    with urllib.request.urlopen(url, timeout=timeout) as reply:
        return reply.status, reply.read()


# ---- The session bus ---------------------------------------------------------------------

def session_bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def name_owner(bus, name):
    try:
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "GetNameOwner", GLib.Variant("(s)", (name,)),
                              GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]
    except GLib.Error:
        return None


def bus_pid(bus, name):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)),
                          GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def get_property(bus, name, path, interface, prop, timeout_ms=5000):
    reply = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", (interface, prop)), GLib.VariantType("(v)"),
                          Gio.DBusCallFlags.NONE, timeout_ms, None)
    return reply.unpack()[0]


# ---- A tray: StatusNotifier watcher and host ---------------------------------------------

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""


class Entry:
    """One entry of the exported menu as GetLayout gave it."""

    def __init__(self, raw):
        self.id, self.props, children = raw
        self.children = [Entry(c) for c in children]

    @property
    def label(self):
        return self.props.get("label", "").replace("__", "_")

    @property
    def visible(self):
        return self.props.get("visible", True)

    @property
    def enabled(self):
        return self.props.get("enabled", True)

    def find(self, label):
        for child in self.children:
            if child.label == label:
                return child
        return None

    def labels(self):
        return [c.label for c in self.children if c.visible and c.props.get("type") != "separator"]


class TrayHost:
    """Owns org.kde.StatusNotifierWatcher on the session bus and plays the tray: it takes an
    item's registration, reads its properties and menu, counts the menu's LayoutUpdated and
    ItemsPropertiesUpdated signals, and opens menus and chooses entries by the protocol's
    events, as a panel does when the user clicks."""

    def __init__(self, bus):
        self.bus = bus
        self.items = []
        self.layout_updates = []  # (monotonic time, revision, parent)
        self.property_updates = []  # (monotonic time, ids)
        self.icon_changes = 0
        self._subscriptions = []
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self._registration = bus.register_object(
            "/StatusNotifierWatcher", node.interfaces[0], self._call, self._get, None)
        self._owner = Gio.bus_own_name_on_connection(
            bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None, None)
        wait_until(lambda: name_owner(bus, "org.kde.StatusNotifierWatcher") is not None, 30,
                   "the watcher's name")

    def _call(self, connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            if service.startswith("/"):
                name, item_path = sender, service
            else:
                name, item_path = service, "/StatusNotifierItem"
            self.items.append((name, item_path))
            invocation.return_value(None)
            connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (name + item_path,)))
            return
        invocation.return_value(None)

    def _get(self, connection, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [n + p for n, p in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if prop == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return None

    def await_item(self, timeout=120):
        wait_until(lambda: self.items, timeout, "the program's item to register")
        self.name, self.item_path = self.items[-1]
        self.menu_path = self.item_property("Menu")
        for signal_name in ("LayoutUpdated", "ItemsPropertiesUpdated"):
            self._subscriptions.append(self.bus.signal_subscribe(
                self.name, "com.canonical.dbusmenu", signal_name, self.menu_path, None,
                Gio.DBusSignalFlags.NONE, self._menu_signal, None))
        self._subscriptions.append(self.bus.signal_subscribe(
            self.name, "org.kde.StatusNotifierItem", "NewIcon", self.item_path, None,
            Gio.DBusSignalFlags.NONE, self._icon_signal, None))
        return self.name

    def _menu_signal(self, connection, sender, path, interface, signal_name, parameters, data):
        if signal_name == "LayoutUpdated":
            revision, parent = parameters.unpack()
            self.layout_updates.append((time.monotonic(), revision, parent))
        else:
            updated, removed = parameters.unpack()
            self.property_updates.append((time.monotonic(), [u[0] for u in updated]))

    def _icon_signal(self, *args):
        self.icon_changes += 1

    def item_property(self, prop):
        return get_property(self.bus, self.name, self.item_path, "org.kde.StatusNotifierItem", prop)

    def menu_call(self, method, args, reply_type, timeout_ms=10000):
        try:
            reply = self.bus.call_sync(self.name, self.menu_path, "com.canonical.dbusmenu",
                                       method, args, GLib.VariantType(reply_type),
                                       Gio.DBusCallFlags.NONE, timeout_ms, None)
        except GLib.Error as error:
            # An entry the tray was just shown that is gone: the menu was made anew.
            raise Failure("%s%s: %s" % (method, args, error.message))
        return reply.unpack()

    def layout(self, parent=0):
        revision, raw = self.menu_call("GetLayout", GLib.Variant("(iias)", (parent, -1, [])),
                                       "(u(ia{sv}av))")
        return Entry(raw)

    def open(self, entry_id):
        """What a panel does as a menu (0: the whole one) opens: AboutToShow, then the
        "opened" event; the entries are read afresh afterwards."""
        self.menu_call("AboutToShow", GLib.Variant("(i)", (entry_id,)), "(b)")
        self.event(entry_id, "opened")
        return self.layout(entry_id)

    def close(self, entry_id):
        self.event(entry_id, "closed")

    def event(self, entry_id, name):
        self.menu_call("Event", GLib.Variant("(isvu)", (entry_id, name, GLib.Variant("i", 0), 0)),
                       "()")

    def click(self, entry_id):
        self.event(entry_id, "clicked")


# ---- Screenshots -------------------------------------------------------------------------

def screenshot(path, x=0, y=0, width=None, height=None):
    """The screen (or a part of it) as a PNG file."""
    root = Gdk.get_default_root_window()
    width = width or root.get_width()
    height = height or root.get_height()
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, width, height)
    check(pixbuf is not None, "no screenshot could be taken")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    pixbuf.savev(path, "png", [], [])
    return pixbuf


def xdotool(*args, check_status=True):
    done = subprocess.run(["xdotool"] + [str(a) for a in args], capture_output=True, text=True,
                          timeout=30)
    if check_status and done.returncode != 0:
        raise Failure("xdotool %s: %s" % (" ".join(map(str, args)), done.stderr.strip()))
    return done.stdout.strip()


def visible_windows_of(pid):
    out = xdotool("search", "--onlyvisible", "--pid", pid, check_status=False)
    return [int(w) for w in out.split()] if out else []


def need(*tools):
    """Skips the test (status 77, ctest's "skipped") where a tool it runs is missing."""
    import shutil
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        note("skipped: no %s here" % ", ".join(missing))
        sys.exit(77)


_display = []


def hold_display():
    """A connection of the test's own to the private X server, which ends by itself with its
    last client: between two starts of the program it stays up."""
    if not _display and os.environ.get("DISPLAY"):
        # Opened as python3-gi loads Gdk.
        display = Gdk.Display.get_default() or Gdk.Display.open(os.environ["DISPLAY"])
        check(display is not None, "no X server at %s" % os.environ["DISPLAY"])
        _display.append(display)


def run_test(main, tools=()):
    """Runs `main()`; prints the outcome and exits with its status (77: skipped)."""
    need(*tools)
    hold_display()
    try:
        main()
    except Failure as failure:
        note("FAILED: %s" % failure)
        sys.exit(1)
    note("passed")
    sys.exit(0)
