#!/usr/bin/python3
"""keyring_test.py PROGRAM: the program's sign-in against a real keyring that asks the user:
gnome-keyring on the private session bus of with_display.sh, with no keyring of its own yet,
so that storing the token opens its prompt to make one (gcr-prompter, on the private
display). A token an earlier version left in the settings file is what gets stored: the
program moves it into the keyring at start, and signs in with it meanwhile.

While the prompt is open, the program stays responsive: the tray (a StatusNotifier host of
the test's own) opens its menu and shows the visualizer window from it, and the media
controls answer on the bus at once. Then, three ways out of the prompt:
- dismissed (Escape): the token goes to the 0600 file, with a log line that says so, and
  leaves the settings file;
- SIGTERM while it is open: the program ends within 5 s, with status 0;
- answered (a password, twice): the token is in the keyring (secret-tool finds it), in
  neither file.
"""

import os
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_rig as rig  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402

TOKEN_NAME = "BriskenAuthToken"


def start_keyring(bus):
    # Services the bus starts (the prompter) draw on this display.
    environment = {k: os.environ[k] for k in ("DISPLAY", "HOME", "XDG_RUNTIME_DIR",
                                                "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                                "XDG_CACHE_HOME", "GDK_BACKEND",
                                                "GSETTINGS_BACKEND", "NO_AT_BRIDGE")
                   if k in os.environ}
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "UpdateActivationEnvironment", GLib.Variant("(a{ss})", (environment,)), None,
                  Gio.DBusCallFlags.NONE, 5000, None)
    daemon = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--components=secrets"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rig.wait_until(lambda: rig.name_owner(bus, "org.freedesktop.secrets"), 60,
                   "gnome-keyring on the bus")
    return daemon


def prompt_window():
    windows = rig.xdotool("search", "--onlyvisible", "--class", "gcr-prompter",
                          check_status=False).split()
    return int(windows[0]) if windows else None


def credentials_file():
    return os.path.join(rig.config_folder(), "credentials.json")


def file_holds_token():
    try:
        with open(credentials_file()) as f:
            return rig.TOKEN in f.read()
    except FileNotFoundError:
        return False


def defaults_hold_token():
    try:
        with open(os.path.join(rig.config_folder(), "UserDefaults.json")) as f:
            return TOKEN_NAME in f.read()
    except FileNotFoundError:
        return False


def keyring_lookup():
    done = subprocess.run(["secret-tool", "lookup", "name", TOKEN_NAME], capture_output=True,
                          text=True, timeout=30)
    return done.stdout


def start_with_legacy_token(program_path, standin):
    rig.write_defaults({TOKEN_NAME: rig.TOKEN})
    program = rig.Program(program_path, ["--server", standin.url])
    rig.wait_until(prompt_window, 120, "the keyring's prompt")
    return program


def responsive_while_prompting(program, host, bus):
    host.await_item()
    root = host.open(0)
    rig.check("Show Visualizer" in root.labels(), "the menu: %s" % root.labels())
    rig.check("Sign In\u2026" not in root.labels(),
              "the token from the settings file did not sign in meanwhile")
    host.click(root.find("Show Visualizer").id)
    rig.wait_until(lambda: rig.visible_windows_of(program.pid), 30,
                   "the visualizer window while the prompt is open")
    # A main loop held by the prompt would not answer until the prompt closes, and the prompt
    # stays open until the test dismisses it, so a long wait still tells; a short one failed
    # on a loaded machine where the answer merely came late.
    started = time.monotonic()
    identity = rig.get_property(bus, "org.mpris.MediaPlayer2.vorlind", "/org/mpris/MediaPlayer2",
                                "org.mpris.MediaPlayer2", "Identity", timeout_ms=30000)
    rig.check(identity == "Vorlind Amp", "identity %r" % identity)
    rig.note("media controls answered in %.0f ms with the prompt open"
             % (1000 * (time.monotonic() - started)))
    rig.check(prompt_window() is not None, "the prompt closed by itself")


def main():
    program_path = sys.argv[1]
    bus = rig.session_bus()
    daemon = start_keyring(bus)
    host = rig.TrayHost(bus)
    standin = rig.Standin()
    try:
        # Dismissed: the file keeps the token, and the log says why.
        program = start_with_legacy_token(program_path, standin)
        responsive_while_prompting(program, host, bus)
        rig.xdotool("key", "Escape")
        rig.wait_until(lambda: "the keyring did not take it" in rig.log_text(), 60,
                       "the log line of the dismissed prompt")
        line = [l for l in rig.log_text().splitlines() if "the keyring did not take it" in l][-1]
        rig.note("log: " + line)
        rig.check("the Plex sign-in" in line and TOKEN_NAME not in line and
                  credentials_file() in line, "the line: " + line)
        rig.wait_until(file_holds_token, 30, "the token in the file")
        rig.check(stat.S_IMODE(os.stat(credentials_file()).st_mode) == 0o600,
                  "the file is readable by others")
        rig.wait_until(lambda: not defaults_hold_token(), 30, "the token to leave the settings")
        rig.check(program.alive(), "the program ended with the prompt")
        status = program.terminate()
        rig.check(status == 0, "SIGTERM ended the program with status %d" % status)

        # SIGTERM with the prompt open: the quit does not wait for the user.
        program = start_with_legacy_token(program_path, standin)
        sent = time.monotonic()
        program.proc.send_signal(15)
        status = program.proc.wait(20)
        took = time.monotonic() - sent
        rig.note("SIGTERM with the prompt open: ended in %.2f s, status %d" % (took, status))
        rig.check(took < 5.0 and status == 0, "ended in %.2f s with status %d" % (took, status))
        rig.wait_until(lambda: prompt_window() is None, 30, "the prompt to go with it")

        # Answered: the keyring has it, neither file does.
        program = start_with_legacy_token(program_path, standin)
        # The keys go to the window with the focus: without a window manager nothing gives it
        # to the prompt as it opens, so it is given to it here.
        prompt = prompt_window()
        rig.xdotool("windowfocus", "--sync", str(prompt))
        rig.wait_until(lambda: rig.xdotool("getwindowfocus", check_status=False).strip() ==
                       str(prompt), 30, "the prompt to have the keyboard")
        for keys in (["type", "--delay", "30", "correct horse"], ["key", "Tab"],
                     ["type", "--delay", "30", "correct horse"], ["key", "Return"]):
            rig.xdotool(*keys)
        rig.wait_until(lambda: "the Plex sign-in is stored in the keyring" in rig.log_text(), 60,
                       "the token stored in the keyring")
        rig.check(keyring_lookup() == rig.TOKEN, "secret-tool finds %r" % keyring_lookup())
        rig.wait_until(lambda: not file_holds_token(), 30, "the old copy to leave the file")
        rig.wait_until(lambda: not defaults_hold_token(), 30, "the token to leave the settings")
        status = program.terminate()
        rig.check(status == 0, "SIGTERM ended the program with status %d" % status)
    finally:
        standin.stop()
        daemon.terminate()
        daemon.wait(10)


if __name__ == "__main__":
    rig.run_test(main, ("gnome-keyring-daemon", "secret-tool", "xdotool"))
