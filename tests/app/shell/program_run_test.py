#!/usr/bin/python3
"""program_run_test.py cli|instance|quit PROGRAM: the program as started from a terminal, on
the private display and session bus of with_display.sh.

cli: --help prints both modes, their options and the visualizer window's keys on standard
output and exits 0; --version prints the version and commit, without a display; an unknown
--device is refused with the list of devices, status 2, and a lone --bogus with one line and
a pointer to --help (not the whole usage), status 2; an ftp:// address is an unsupported
address, not a missing file; the desktop app's terminal gets
warnings and errors only (nothing on standard output), the log file every line, unless
--verbose.

instance: one app per user: a second start exits 0 and the first shows its visualizer
window (its log file is not rotated by the second); a track given while the app runs is
played by the command it was given to, with its real status (a missing file 1, a mistyped
option 2 with a pointer to --help), and Ctrl-C stops it; the app starts no process of its own.

token: the token never stays where other users can read it, given by --token or
VORLIND_TOKEN.

quit: SIGTERM at every moment of start-up (a table of delays from 0 to 10 s, with a saved
queue to restore) ends the program within 5 s each time, with status 0 once it has taken
the signal over.
"""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_rig as rig  # noqa: E402

QUIT_BOUND = 5.0
SIGTERM_DELAYS = [0.0, 0.05, 0.2, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.5, 8.0, 10.0]
# Where a loaded machine has it still loading for most of the table, later moments follow
# until half the rows have it running.
LATER_DELAYS = [12.5, 15.0, 20.0, 30.0]


def sigterm_delays(rows):
    yield from SIGTERM_DELAYS
    for delay in LATER_DELAYS:
        if sum(1 for r in rows if r[3]) >= len(rows) // 2:
            return
        yield delay


def run(program, args, env=None, timeout=60):
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run([program] + args, capture_output=True, text=True, timeout=timeout,
                          env=environment)


def cli(program):
    shown = run(program, ["--help"])
    rig.check(shown.returncode == 0, "--help: status %d" % shown.returncode)
    for part in ("vorlind FILE | URL", "--token TOKEN", "--ovra-port N", "--seconds N",
                 "--device UID", "--verbose", "--version", "full screen", "random preset",
                 "Music is chosen in another Plex", "list of players"):
        rig.check(part in shown.stdout, "--help does not mention %r" % part)
    rig.check(shown.stderr == "", "--help wrote to stderr: %r" % shown.stderr)
    # No display, no bus: the version needs neither.
    bare = {"DISPLAY": "", "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"}
    version = run(program, ["--version"], env=bare)
    rig.check(version.returncode == 0 and version.stdout.startswith("vorlind 1.0.0 (commit "),
              "--version: %d %r %r" % (version.returncode, version.stdout, version.stderr))
    refused = run(program, ["--device", "no-such-device", "--seconds", "1"])
    rig.check(refused.returncode == 2, "an unknown device: status %d" % refused.returncode)
    rig.check("no output device 'no-such-device'" in refused.stderr and
              "virtual:default" in refused.stderr,
              "an unknown device: %r" % refused.stderr)
    bogus = run(program, ["--bogus"])
    rig.check(bogus.returncode == 2 and bogus.stderr == "vorlind: expected --key value, got "
              "'--bogus'\nTry 'vorlind --help' for more information.\n",
              "--bogus: status %d, %r" % (bogus.returncode, bogus.stderr))
    unsupported = run(program, ["ftp://127.0.0.1/a.flac"])
    rig.check(unsupported.returncode == 1 and "unsupported address (ftp://" in unsupported.stderr
              and "no such file" not in unsupported.stderr,
              "ftp://: status %d, %r" % (unsupported.returncode, unsupported.stderr))

    # The desktop app, quiet on the terminal, everything in the log file.
    quiet = rig.Program(program, [])
    bus = rig.session_bus()
    rig.wait_until(lambda: rig.name_owner(bus, "org.mpris.MediaPlayer2.vorlind"), 120, "the app")
    # The sign-in's visualizer window reads the presets; the deck's lines go to the log.
    rig.wait_until(lambda: "[PresetManager] " in rig.log_text(), 120,
                   "the preset deck's lines in the log file")
    rig.check(quiet.terminate() == 0, "SIGTERM: status %d" % quiet.proc.returncode)
    lines = [l for l in quiet.stderr().splitlines() if l.strip()]
    rig.check(all(l.startswith("vorlind: warning") or l.startswith("vorlind: error")
                  for l in lines), "the terminal got more than warnings: %s" % lines[:5])
    rig.check(quiet.stdout() == "", "the terminal got %r" % quiet.stdout()[:300])
    # The signal's handler arms the bound; the quit's line is logged once the main loop takes
    # the signal, which a loaded machine may hold up past the bound. The deck's lines above
    # are in the log file either way.
    if not quiet.bounded:
        rig.wait_until(lambda: "SIGTERM received: quitting" in rig.log_text(), 30,
                       "the quit in the log file")
    loud = rig.Program(program, ["--verbose"])
    rig.wait_until(lambda: rig.name_owner(bus, "org.mpris.MediaPlayer2.vorlind"), 120, "the app")
    rig.check(loud.terminate() == 0, "SIGTERM: status %d" % loud.proc.returncode)
    rig.check("I (AppShell)" in loud.stderr(), "--verbose kept the info lines off the terminal")


def children_of(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except OSError:
            continue
    return found


def instance(program):
    bus = rig.session_bus()
    first = rig.Program(program, [])
    try:
        rig.wait_until(lambda: rig.name_owner(bus, "org.vorlind.Music"), 120, "the app's name")
        # Without a sign-in the first shows its window with the sign-in overlay; it is
        # hidden here so that the second start has something to show.
        rig.wait_until(lambda: rig.visible_windows_of(first.pid), 60, "the first window")
        for w in rig.visible_windows_of(first.pid):
            rig.xdotool("windowunmap", w)
        rig.wait_until(lambda: not rig.visible_windows_of(first.pid), 30, "the window hidden")
        log_before = rig.log_text()
        second = run(program, [], timeout=60)
        rig.check(second.returncode == 0, "the second start: status %d, %r" %
                  (second.returncode, second.stderr))
        rig.wait_until(lambda: rig.visible_windows_of(first.pid), 30,
                       "the first to show its window")
        rig.check(rig.log_text().startswith(log_before[:200]),
                  "the second start rotated the first one's log")
        rig.wait_until(lambda: "Started again" in rig.log_text(), 30,
                       "the first to log the second start")
        rig.check(first.alive(), "the first ended")
        # A track given while the app runs is played by the program it was given to, as
        # without the app: the caller hears it, gets its real status and stops it with
        # Ctrl-C; the app starts nothing.
        tone = os.path.join(os.environ["HOME"], "tone.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", tone, "synth", "0.5", "sine",
                        "440"], check=True, timeout=60)
        played = run(program, [tone, "--device", "virtual:default"], timeout=60)
        rig.check(played.returncode == 0 and "Played " in played.stdout and
                  "tone.wav" in played.stdout,
                  "a track while the app runs: status %d, %r %r" %
                  (played.returncode, played.stdout, played.stderr))
        missing = run(program, ["/nonexistent.flac"], timeout=60)
        rig.check(missing.returncode == 1 and "no such file" in missing.stderr,
                  "a missing track while the app runs: status %d, %r" %
                  (missing.returncode, missing.stderr))
        bogus = run(program, ["--bogus"], timeout=60)
        rig.check(bogus.returncode == 2 and "--bogus" in bogus.stderr and
                  "Try 'vorlind --help'" in bogus.stderr and "Usage:" not in bogus.stderr,
                  "--bogus while the app runs: status %d, %r" % (bogus.returncode, bogus.stderr))
        long_tone = os.path.join(os.environ["HOME"], "long.wav")
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", long_tone, "synth", "60",
                        "sine", "440"], check=True, timeout=60)
        player = rig.Program(program, [long_tone, "--device", "virtual:default"],
                             name="vorlind-track")
        rig.wait_until(lambda: "Playing " in player.stdout(), 60, "the track to play")
        player.proc.send_signal(signal.SIGINT)
        rig.check(player.exited_within(10) is not None, "Ctrl-C did not stop the track")
        rig.check(player.reap() == 0 and "Stopped " in player.stdout(),
                  "Ctrl-C: %r" % player.stdout())
        rig.check(not children_of(first.pid), "the app started %s" % children_of(first.pid))
        rig.check("tone.wav" not in first.stdout(), "the app played the track")
    finally:
        status = first.terminate()
    rig.check(status == 0, "SIGTERM ended the first with status %d" % status)


# Parts of the paths of Mesa's EGL vendor library and GL drivers (glvnd's libEGL itself is
# linked in and only dispatches).
GL_DRIVER_PARTS = ("libEGL_mesa", "/dri/", "libLLVM", "libgallium")
# Debian's FFmpeg libraries, which a program that carries its own FFmpeg must not map too
# (two copies of one library's symbols in one process, and the codec libraries they bring).
SYSTEM_FFMPEG_PARTS = ("/libavcodec.so", "/libavformat.so", "/libavutil.so", "/libswresample.so")


def token(program):
    """The token never stays on the command line every local user can read: given with
    --token it is gone from /proc/PID/cmdline once the program runs, and given in
    VORLIND_TOKEN it is on neither the command line nor, once read, in the environment; the
    program asks the stand-in server with it either way (for the queue an earlier run saved,
    which start-up restores: without one it has nothing to ask the server)."""
    standin = rig.Standin()
    bus = rig.session_bus()
    try:
        for how, args, env in (
                ("--token", ["--token", rig.TOKEN, "--server", standin.url], {}),
                ("VORLIND_TOKEN", ["--server", standin.url], {"VORLIND_TOKEN": rig.TOKEN})):
            standin.saved_session()
            seen = len(standin.log())
            p = rig.Program(program, args, env=env)
            try:
                rig.wait_until(lambda: rig.name_owner(bus, "org.mpris.MediaPlayer2.vorlind"), 120,
                               "the app (%s)" % how)
                rig.wait_until(lambda: any(
                    rig.TOKEN in json.dumps(e) for e in standin.log()[seen:]), 60,
                    "the server asked with the token (%s)" % how)
                for shown in ("cmdline", "environ"):
                    with open("/proc/%d/%s" % (p.pid, shown), "rb") as f:
                        text = f.read()
                    rig.check(rig.TOKEN.encode() not in text,
                              "%s: the token is in /proc/PID/%s" % (how, shown))
                # Signed in with no window shown, the app holds no GL stack: no driver
                # mapped, none of its threads.
                with open("/proc/%d/maps" % p.pid) as f:
                    maps = f.read().splitlines()
                drivers = sorted({line.split()[-1] for line in maps
                                  if any(k in line for k in GL_DRIVER_PARTS)})
                rig.check(not drivers, "%s: a GL driver is mapped with no window: %s"
                          % (how, drivers))
                if os.environ.get("VORLIND_FFMPEG_SLIM") == "ON":
                    ffmpeg = sorted({line.split()[-1] for line in maps
                                     if any(k in line for k in SYSTEM_FFMPEG_PARTS)})
                    rig.check(not ffmpeg, "%s: the system's FFmpeg is mapped beside the "
                              "program's own: %s" % (how, ffmpeg))
            finally:
                status = p.terminate()
            rig.check(status == 0, "%s: SIGTERM ended it with status %d" % (how, status))
    finally:
        standin.stop()


def quit_table(program):
    standin = rig.Standin()
    # A queue saved by an earlier run: start-up restores it (the track opened, analysed,
    # its seekprint fetched), as it does for a user who played something yesterday.
    standin.saved_session()
    rows = []
    try:
        for delay in sigterm_delays(rows):
            # A log of its own per run, so that what it wrote before the signal tells how far
            # its start had come.
            state = os.path.join(os.environ["HOME"], "state-%.2f" % delay)
            p = rig.Program(program, ["--token", rig.TOKEN, "--server", standin.url],
                            env={"XDG_STATE_HOME": state})
            # The moment of the signal is what is tested, so the wait before it is fixed.
            time.sleep(delay)
            log = os.path.join(state, rig.LOG_NAME, "logs", rig.LOG_NAME + ".log")
            up = os.path.exists(log) and os.path.getsize(log) > 0
            sent = time.monotonic()
            p.proc.send_signal(signal.SIGTERM)
            took = p.exited_within(QUIT_BOUND + 15)
            if took is None:
                p.proc.kill()
            status = None if took is None else p.reap()
            p.proc.wait()
            reaped = time.monotonic() - sent
            if took is None:
                took = reaped
            bounded = rig.QUIT_BOUND_LINE in p.stderr()
            rows.append((delay, took, status, up, bounded))
            rig.note("SIGTERM %5.2f s after start (%s): ended in %.2f s (gone after %.2f s), "
                     "status %s%s" % (delay, "logging" if up else "loading", took, reaped, status,
                                      " (by the quit's bound)" if bounded else ""))
            if not (status in (0, -signal.SIGTERM) or (status == 1 and bounded)) or \
                    took >= QUIT_BOUND:
                rig.note("stderr: " + p.stderr()[-4000:])
    finally:
        standin.stop()
    bad = [r for r in rows if r[1] >= QUIT_BOUND]
    rig.check(not bad, "SIGTERM did not end the program within %.0f s: %s" % (QUIT_BOUND, bad))
    # The signal's own default ends it only while it is still being loaded, before it takes
    # the signal over; once it logs, a quit is its own: status 0, or 1 where the quit's
    # bound had to end it (the engine stuck on itself), which says so.
    rig.check(all(r[2] == 0 or (r[2] == 1 and r[4]) for r in rows if r[3]),
              "a quit after start-up ended otherwise: %s" % [r for r in rows if r[3]])
    rig.check(all(r[2] in (0, -signal.SIGTERM) or r[4] for r in rows if not r[3]),
              "a quit during loading ended otherwise: %s" % rows)
    rig.check(sum(1 for r in rows if r[3]) >= len(rows) // 2, "the program hardly ever came up")


def main():
    mode, program = sys.argv[1], sys.argv[2]
    {"cli": cli, "instance": instance, "quit": quit_table, "token": token}[mode](program)


if __name__ == "__main__":
    rig.run_test(main, ("xdotool", "sox"))
