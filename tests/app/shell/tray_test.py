#!/usr/bin/python3
"""tray_test.py notifier|xembed PROGRAM [SCREENSHOT_DIR]: the program's tray item as a
desktop's tray meets it, on the private display and session bus of with_display.sh, signed
in against the stand-in Plex server.

notifier: a StatusNotifier watcher and host of the test's own (desktop_rig.TrayHost) takes
the item's registration and reads its exported menu. The tray opens the menu and the
Speakers submenu (AboutToShow and "opened", as panels do) and finds their entries, the
submenu refreshed without its parent being laid out again. Then 30 s with the host attached
and nobody touching anything: at most a handful of layout updates, under 2 % of a CPU
(the program's own CPU time, whatever else the machine runs) and less than 1 MB more
resident memory. Quit from the menu ends the program with status 0.

xembed: no watcher on the bus, an X11 system tray (trayer): the icon is embedded, a click
opens the menu, the keyboard opens the Speakers submenu, which shows while the program
stays idle (under 2 % of a CPU over 5 s, or no more than 1 % over what the idle app took just
before, where the machine's load makes that dearer), and Quit ends the program.

xembed-late: no tray of either kind at first: the program makes no tray icon window at all
(nothing would show it); an X11 tray started afterwards gets the icon.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_rig as rig  # noqa: E402

IDLE_SECONDS = 30
MAX_LAYOUT_UPDATES = 5
MAX_CPU_SHARE = 0.02
# What an open menu may cost beyond the idle app (the spin it once had took 11 %).
MAX_OPEN_MENU_EXTRA = 0.01
MAX_RSS_GROWTH_KB = 1024
ROOT_ENTRIES = ["Speakers", "Show Visualizer", "Settings\u2026", "Quit Vorlind Amp"]


def cpu_share(program, seconds):
    """The program's own CPU time over `seconds` of the test's main loop, as a share of one
    CPU."""
    cpu0, t0 = program.cpu_seconds(), time.monotonic()
    rig.run_loop_for(seconds)
    return (program.cpu_seconds() - cpu0) / (time.monotonic() - t0)


def settle(program, what):
    """Start-up is over once a whole second passes with the program nearly idle (its own CPU
    time, so a busy machine does not hold this up); bounded."""
    def quiet():
        before = program.cpu_seconds()
        rig.run_loop_for(1.0)
        return program.cpu_seconds() - before < 0.05
    rig.wait_until(quiet, 90, "the program to settle " + what, step_ms=10)


def notifier(program_path, shots):
    bus = rig.session_bus()
    host = rig.TrayHost(bus)
    standin = rig.Standin()
    program = rig.Program(program_path, ["--token", rig.TOKEN, "--server", standin.url])
    try:
        name = host.await_item()
        rig.check(rig.bus_pid(bus, name) == program.pid, "the item is not the program's")
        rig.check(host.item_property("IconName").endswith("-symbolic"),
                  "the tray icon is not a symbolic one: %s" % host.item_property("IconName"))
        rig.check(host.item_property("IconThemePath"), "the item names no icon theme folder")

        # The tray opens the whole menu, then the Speakers submenu.
        root = host.open(0)
        rig.note("menu: %s" % root.labels())
        for label in ROOT_ENTRIES:
            rig.check(label in root.labels(), "the menu has no %r: %s" % (label, root.labels()))
        rig.check("Sign In\u2026" not in root.labels(), "signed in, yet the menu offers Sign In")
        speakers = root.find("Speakers")
        layouts_before = len(host.layout_updates)
        submenu = host.open(speakers.id)
        rig.note("speakers: %s" % submenu.labels())
        rig.check(submenu.labels() == ["No speakers found"],
                  "the Speakers submenu shows %s" % submenu.labels())
        parents = [p for _, _, p in host.layout_updates[layouts_before:]]
        rig.check(0 not in parents,
                  "opening the Speakers submenu laid the whole menu out again: %s" % parents)
        rig.check([e.id for e in host.layout().children] == [e.id for e in root.children],
                  "the menu's entries were made anew when the submenu opened")
        host.close(speakers.id)
        host.close(0)

        settle(program, "with the tray attached")
        layouts0 = len(host.layout_updates)
        properties0 = len(host.property_updates)
        cpu0, rss0, t0 = program.cpu_seconds(), program.rss_kb(), time.monotonic()
        rig.run_loop_for(IDLE_SECONDS)
        seconds = time.monotonic() - t0
        cpu = (program.cpu_seconds() - cpu0) / seconds
        growth = program.rss_kb() - rss0
        layouts = len(host.layout_updates) - layouts0
        properties = len(host.property_updates) - properties0
        rig.note("idle %.1f s: %d layout updates, %d property updates, CPU %.2f %%, "
                 "RSS %+d kB (%d kB)" % (seconds, layouts, properties, 100 * cpu, growth,
                                         program.rss_kb()))
        rig.check(program.alive(), "the program ended while idle")
        rig.check(layouts <= MAX_LAYOUT_UPDATES, "%d layout updates while idle" % layouts)
        rig.check(cpu < MAX_CPU_SHARE, "%.1f %% of a CPU while idle" % (100 * cpu))
        rig.check(growth < MAX_RSS_GROWTH_KB, "resident memory grew %d kB while idle" % growth)

        # Opening it again shows the same entries, the submenu included.
        root = host.open(0)
        rig.check(all(label in root.labels() for label in ROOT_ENTRIES),
                  "the menu lost entries: %s" % root.labels())
        rig.check(host.open(root.find("Speakers").id).labels() == ["No speakers found"],
                  "the Speakers submenu changed")

        # Show Visualizer from the menu opens the window; Quit ends the program.
        host.click(root.find("Show Visualizer").id)
        rig.wait_until(lambda: rig.visible_windows_of(program.pid), 60,
                       "the visualizer window to show")
        rig.wait_until(lambda: host.layout().find("Show Visualizer").props.get("toggle-state") == 1,
                       30, "Show Visualizer to be checked")
        host.click(root.find("Quit Vorlind Amp").id)
        status = program.proc.wait(30)
        rig.check(status == 0, "Quit ended the program with status %d" % status)
    finally:
        if program.alive():
            program.terminate()
        standin.stop()
        if "FAILED" in program.stderr() or program.proc.returncode not in (0, None):
            rig.note("stderr: " + program.stderr()[-3000:])


def xembed(program_path, shots):
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                             "request", "--height", "32", "--SetDockType", "true",
                             "--transparent", "false", "--tint", "0xe8e8e8"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    standin = rig.Standin()
    rig.wait_until(lambda: rig.xdotool("search", "--class", "trayer", check_status=False), 60,
                   "the X11 tray")
    program = rig.Program(program_path, ["--token", rig.TOKEN, "--server", standin.url])
    try:
        # The icon is embedded in the tray: a window of the program's (named for the
        # application) inside the tray's panel.
        rig.wait_until(lambda: "an X11 tray icon" in rig.log_text(), 90, "the X11 tray road")

        def icon():
            found = rig.xdotool("search", "--onlyvisible", "--class", "org.vorlind.Music",
                                check_status=False).split()
            return int(found[0]) if found else None
        icon_window = rig.wait_until(icon, 60, "the icon in the tray")
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                              timeout=30).stdout
        panels = [l.split()[0] for l in tree.splitlines() if '("panel" "trayer")' in l]
        rig.check(panels, "no tray panel")
        inside = subprocess.run(["xwininfo", "-tree", "-id", panels[0]], capture_output=True,
                                text=True, timeout=30).stdout
        rig.check("%#x" % icon_window in inside, "the icon is not inside the tray's panel")
        settle(program, "in the X11 tray")
        # The idle app's own cost on this machine now (its 100 ms state poll, dearer on a
        # loaded machine under the sanitizer): the open submenu must add nothing to it.
        idle = cpu_share(program, 5)
        windows_before = len(rig.visible_windows_of(program.pid))
        rig.xdotool("mousemove", "--window", icon_window, 8, 8)
        rig.xdotool("click", "1")
        rig.wait_until(lambda: len(rig.visible_windows_of(program.pid)) > windows_before, 30,
                       "the menu")
        rig.screenshot(os.path.join(shots, "tray-xembed-menu.png"))
        # The keyboard moves to Speakers (the first entry that can be chosen after the
        # now-playing panel) and opens its submenu.
        menus = len(rig.visible_windows_of(program.pid))
        for _ in range(12):
            rig.xdotool("key", "Down")
            rig.xdotool("key", "Right")
            try:
                rig.wait_until(lambda: len(rig.visible_windows_of(program.pid)) > menus, 1,
                               "the Speakers submenu")
                break
            except rig.Failure:
                continue
        rig.check(len(rig.visible_windows_of(program.pid)) > menus, "no submenu opened")
        # Opening it draws it and reads the speakers; what is measured is the open submenu
        # after that.
        settle(program, "with the submenu open")
        cpu = cpu_share(program, 5)
        rig.note("submenu open 5 s: CPU %.2f %% (idle before: %.2f %%)" % (100 * cpu, 100 * idle))
        rig.screenshot(os.path.join(shots, "tray-xembed-speakers.png"))
        rig.check(len(rig.visible_windows_of(program.pid)) > menus, "the submenu closed itself")
        rig.check(cpu < max(MAX_CPU_SHARE, idle + MAX_OPEN_MENU_EXTRA),
                  "%.1f %% of a CPU with the submenu open (%.1f %% idle)" %
                  (100 * cpu, 100 * idle))
        rig.xdotool("key", "Escape")
        rig.xdotool("key", "Escape")
        status = program.terminate()
        rig.check(status == 0, "SIGTERM ended the program with status %d" % status)
    finally:
        if program.alive():
            program.terminate()
        tray.kill()
        standin.stop()


def start_trayer():
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype",
                             "request", "--height", "32", "--SetDockType", "true",
                             "--transparent", "false", "--tint", "0xe8e8e8"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rig.wait_until(lambda: rig.xdotool("search", "--class", "trayer", check_status=False), 60,
                   "the X11 tray")
    return tray


def icon_windows(visible):
    args = ["search"] + (["--onlyvisible"] if visible else []) + ["--class", "org.vorlind.Music"]
    return [int(w) for w in rig.xdotool(*args, check_status=False).split()]


def xembed_late(program_path, shots):
    standin = rig.Standin()
    program = rig.Program(program_path, ["--token", rig.TOKEN, "--server", standin.url])
    tray = None
    try:
        rig.wait_until(lambda: "No X11 tray either" in rig.log_text(), 90,
                       "the program to find no tray")
        # The program's windows now (GDK's hidden client leader among them): the icon's
        # must not be one of them yet.
        before = set(icon_windows(False))
        tray = start_trayer()
        icon_window = rig.wait_until(lambda: (icon_windows(True) or [None])[0], 60,
                                     "the icon in the tray that came")
        rig.check(icon_window not in before, "the tray icon's window was made with no tray")
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                              timeout=30).stdout
        panels = [l.split()[0] for l in tree.splitlines() if '("panel" "trayer")' in l]
        rig.check(panels, "no tray panel")
        inside = subprocess.run(["xwininfo", "-tree", "-id", panels[0]], capture_output=True,
                                text=True, timeout=30).stdout
        rig.check("%#x" % icon_window in inside, "the icon is not inside the tray's panel")
        status = program.terminate()
        rig.check(status == 0, "SIGTERM ended the program with status %d" % status)
    finally:
        if program.alive():
            program.terminate()
        if tray is not None:
            tray.kill()
        standin.stop()


def main():
    mode, program = sys.argv[1], sys.argv[2]
    shots = sys.argv[3] if len(sys.argv) > 3 else os.path.join(os.environ["HOME"], "shots")
    {"notifier": notifier, "xembed": xembed, "xembed-late": xembed_late}[mode](program, shots)


if __name__ == "__main__":
    rig.run_test(main, ("xdotool", "trayer"))
