#!/usr/bin/python3
"""What the desktop program's visualizer window costs where frames are drawn in software, on
the private display and session bus of with_display.sh (Xvfb: Mesa's llvmpipe): the
program's own CPU time (every thread of it) as a share of one CPU over a span, in two
states a user meets:

  sign-in  started without a sign-in: the window shows the sign-in overlay over its
           backdrop preset;
  playing  signed in against the stand-in Plex server, a generated track of the stand-in's
           played through the timed sink (bench/app/timed_sink_pcm.cpp, ALSA's "default"),
           the window shown from the tray's "Show Visualizer" (a StatusNotifier host of our
           own, desktop_rig.TrayHost).

The window is the size --size asks for (1280x720 unless told; kept in the settings as the
size of the last run), on a screen large enough for it (VORLIND_SCREEN=1920x1080 for
with_display.sh). Each state is measured once the window has shown and its first frames are behind it; the
frames it drew and their rate are read from the window's own line a minute in the log
("N frames in S s (R a second) at WxH, P % of a processor"). A screenshot of each state is
left in --shots. Printed: "desktop visualizer|STATE|cpu_share=... fps=... size=WxH
load=A-B".

usage: VORLIND_SCREEN=1920x1080 with_display.sh desktop_visualizer_bench.py --program PATH
           --sink-lib PATH [--seconds 60] [--size WxH] [--shots DIR]
"""
import argparse
import json
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "app", "shell"))
sys.path.insert(0, HERE)
import desktop_play_bench as play  # noqa: E402
import desktop_rig as rig  # noqa: E402
from gi.repository import Gio  # noqa: E402

FRAME_LINE = re.compile(r"(\d+) frames in (\d+) s \(([\d.]+) a second\) at (\d+x\d+), "
                        r"(\d+) % of a processor")


def load():
    return open("/proc/loadavg").read().split()[0]


def frame_lines(since):
    """The window's frame lines written after the log's first `since` characters."""
    return FRAME_LINE.findall(rig.log_text()[since:])


def set_defaults(more):
    """Settings for the next start, beside what else they hold."""
    path = os.path.join(rig.config_folder(), "UserDefaults.json")
    values = json.load(open(path)) if os.path.exists(path) else {}
    values.update(more)
    rig.write_defaults(values)


def window_size(size):
    """The visualizer window's size for the next start, kept as the program keeps it."""
    width, height = (int(v) for v in size.split("x"))
    set_defaults({"VorlindAmpViz": [width, height]})


def check_window(program, size):
    """The window shows at the size asked for: all of it on the screen."""
    width, height = (int(v) for v in size.split("x"))
    windows = rig.visible_windows_of(program.pid)
    shown = [rig.xdotool("getwindowgeometry", "--shell", w) for w in windows]
    rig.check(any("WIDTH=%d\nHEIGHT=%d" % (width, height) in g for g in shown),
              "no window of %s: %s (a screen too small? VORLIND_SCREEN)" % (size, shown))


def measure(program, seconds, state, shots):
    """The program's CPU share over `seconds` from now, with the frame line that falls in
    that span (the window writes one a minute)."""
    since = len(rig.log_text())
    load0 = load()
    cpu0, t0 = program.cpu_seconds(), time.monotonic()
    rig.run_loop_for(seconds)
    share = (program.cpu_seconds() - cpu0) / (time.monotonic() - t0)
    # The minute's line may come a moment after the span.
    rig.wait_until(lambda: frame_lines(since), 90, "the window's frame line")
    frames = frame_lines(since)[-1]
    if shots:
        rig.screenshot(os.path.join(shots, "visualizer-%s.png" % state))
    print("desktop visualizer|%s|cpu_share=%.1f%% fps=%s size=%s window_line_share=%s%% "
          "load=%s-%s" % (state, 100 * share, frames[2], frames[3], frames[4], load0, load()),
          flush=True)
    rig.check(program.alive(), "the program ended while measured")


def sign_in(args):
    window_size(args.size)
    program = rig.Program(args.program)
    try:
        rig.wait_until(lambda: rig.visible_windows_of(program.pid), 120,
                       "the sign-in window to show")
        check_window(program, args.size)
        rig.run_loop_for(10)  # its first frames and the scaler's first steps
        measure(program, args.seconds, "sign-in", args.shots)
    finally:
        rig.check(program.terminate() == 0, "the program did not end cleanly")


def playing(args, standin, queue):
    play.save_session(standin, queue, 1)
    window_size(args.size)
    bus = rig.session_bus()
    host = rig.TrayHost(bus)
    program = rig.Program(args.program, ["--token", rig.TOKEN, "--server", standin.url])
    try:
        rig.wait_until(lambda: rig.name_owner(bus, play.PLAYER), 120,
                       "the media player on the bus")
        rig.wait_until(lambda: rig.get_property(bus, play.PLAYER, play.MPRIS_PATH,
                                                play.MPRIS_PLAYER, "CanPlay"),
                       120, "the saved queue to be prepared")
        host.await_item()
        status = play.Status(bus)
        bus.call_sync(play.PLAYER, play.MPRIS_PATH, play.MPRIS_PLAYER, "Play", None, None,
                      Gio.DBusCallFlags.NONE, 10000, None)
        rig.wait_until(lambda: status.value == "Playing", 60, "playback")
        root = host.open(0)
        host.click(root.find("Show Visualizer").id)
        host.close(0)
        rig.wait_until(lambda: rig.visible_windows_of(program.pid), 60,
                       "the visualizer window to show")
        check_window(program, args.size)
        rig.run_loop_for(10)
        measure(program, args.seconds, "playing", args.shots)
        rig.check(status.value == "Playing", "the track ended while measured")
    finally:
        rig.check(program.terminate() == 0, "the program did not end cleanly")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--sink-lib", required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--shots", default="")
    args = parser.parse_args()
    rig.hold_display()
    sign_in(args)
    sink = play.Sink(args.sink_lib)
    track = os.path.join(os.environ["HOME"], "track.flac")
    length = 2 * args.seconds + 120
    play.make_track(track, length)
    standin = rig.Standin()
    try:
        playing(args, standin, play.one_track_queue(standin, track, length))
    finally:
        standin.stop()
        del sink
    return 0


if __name__ == "__main__":
    rig.run_test(main, tools=("xdotool",))
