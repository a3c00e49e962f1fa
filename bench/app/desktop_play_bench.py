#!/usr/bin/python3
"""The desktop program while it only plays, against MPD doing the same work, in pairs (one
of each in turn): one 44.1 kHz 16-bit stereo FLAC track served by the stand-in Plex server
over loopback HTTP, streamed, decoded, resampled to 48 kHz float with soxr at matched
settings (MPD's custom quality at the player's pass band and phase, at MPD's nearest
precision) and played in real time through ALSA into the same timed sink with the same
buffer (bench/app/timed_sink_pcm.cpp, named "default" by $HOME/.asoundrc).

The desktop program runs as a user starts it, signed in, its tray item and main loop and
its 100 ms poll of the engine included, with the track as its saved queue; it is timed from
the Play sent to its media controls (once it has settled after start-up) to the end of the
track, as MPD is timed from its play command to the end (scripts/mpd-play.py). Both
download the track afresh in every run (the program's audio cache is emptied before each).
Printed: each side's CPU per audio second over that window, peak RSS, the sink's dropouts,
and the medians of the pair-by-pair ratios, as the line
"desktop while playing|SECONDS|key=value ...".

usage: with_display.sh desktop_play_bench.py --program PATH --sink-lib PATH
                                              [--seconds 60] [--runs 3] [--mpd-soxr Q]
                                              [--quality Q]

With --players NAME,... (desktop, vorlind-file, audacious, audacious-headless, rhythmbox,
strawberry, mpd) it
measures instead the desktop players side by side, each in a namespace of its own
(bench/app/desktop_players.py), and prints a line a player.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "app", "shell"))
import desktop_rig as rig  # noqa: E402
from timed_sink_stats import read_stats  # noqa: E402
import desktop_players  # noqa: E402
from gi.repository import Gio  # noqa: E402

PERIOD = 2048
PERIODS = 3
PLAYER = "org.mpris.MediaPlayer2.vorlind"
TRACK_KEY = "3001"
# The player's default resampler: 136.45 dB (22.67 bits), pass band to 98 %, linear phase.
MPD_AT_PLAYER = "custom:24:98:100:50"


MPRIS_PATH = "/org/mpris/MediaPlayer2"
MPRIS_PLAYER = "org.mpris.MediaPlayer2.Player"


class Status:
    """The player's PlaybackStatus as its PropertiesChanged signals announce it: heard, never
    asked for, so that watching the track costs the program nothing."""

    def __init__(self, bus):
        self.value = rig.get_property(bus, PLAYER, MPRIS_PATH, MPRIS_PLAYER, "PlaybackStatus")
        bus.signal_subscribe(None, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                             MPRIS_PATH, None, Gio.DBusSignalFlags.NONE, self._changed, None)

    def _changed(self, connection, sender, path, interface, name, parameters, data):
        changed_interface, changed, _ = parameters.unpack()
        if changed_interface == MPRIS_PLAYER and "PlaybackStatus" in changed:
            self.value = changed["PlaybackStatus"]


class Sink:
    def __init__(self, lib):
        # ALSA looks for a plugin library named by a relative path in its own plugin folder.
        lib = os.path.abspath(lib)
        self.stats = os.path.join(os.environ["HOME"], "sink.stats")
        with open(os.path.join(os.environ["HOME"], ".asoundrc"), "w", encoding="utf-8") as f:
            f.write(f'pcm_type.vorlind_timed_sink {{ lib "{lib}" }}\n'
                    f'pcm.!default {{ type vorlind_timed_sink stats "{self.stats}" '
                    f"period {PERIOD} periods {PERIODS} }}\n")
        self.reset()  # the sink opens only with its counters' file there

    def reset(self):
        with open(self.stats, "wb") as f:
            f.write(b"\0" * 64)

    def read(self):
        return read_stats(self.stats)


def make_track(path, seconds):
    subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-y",
         "-f", "lavfi", "-i", f"sine=f=440:r=44100:d={seconds}",
         "-f", "lavfi", "-i", f"anoisesrc=r=44100:d={seconds}:a=0.1",
         "-filter_complex", "[0][1]amix=inputs=2,aformat=sample_fmts=s16:channel_layouts=stereo",
         "-c:a", "flac", path],
        check=True)


def one_track_queue(standin, path, seconds):
    """The track as the stand-in's album 2001 and as the program's saved queue."""
    tracks = {TRACK_KEY: {"title": "Benchmark track", "album": "2001", "index": 1,
                          "codec": "flac", "container": "flac", "rate": 44100,
                          "duration_s": seconds, "file": path}}
    standin.post("http://127.0.0.1:%d/plex/library" % standin.control,
                 {"tracks": tracks, "replace": True})
    uri = urllib.parse.quote("server://%s/com.plexapp.plugins.library/library/metadata/2001"
                             % rig.SERVER_MACHINE, safe="")
    return json.loads(standin.post("%s/playQueues?type=audio&uri=%s&X-Plex-Token=%s"
                                   % (standin.url, uri, rig.TOKEN)))


def save_session(standin, queue, quality):
    """The queue left in the cache folder as the program saves it at quit, and no audio
    cached, so that the next start prepares the queue and its Play downloads the track."""
    folder = rig.cache_folder()
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    rig.save_queue(queue, standin.url)
    # The work of the other playback comparisons: ALSA's "default" (the sink), 48 kHz, the
    # resampler at the quality asked for (1, the default: 136.45 dB and a 2 % transition
    # band, the command-line player's).
    rig.write_defaults({"BriskenOutputDeviceUID": "alsa:default", "BriskenSampleRateMode": 0,
                        "BriskenFixedSampleRate": 48000, "BriskenResamplerQuality": quality})


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def thread_cpu(pid):
    """Each live thread of a process by thread id: (name, CPU seconds so far, voluntary
    context switches so far: its wake-ups). CPU from the scheduler's own count in
    nanoseconds (/proc/PID/task/TID/schedstat), finer than the clock ticks of stat."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                cpu = int(f.read().split()[0]) / 1e9
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        found[tid] = (status["Name"].strip(), cpu, int(status["voluntary_ctxt_switches"]))
    return found


def thread_line(before, after, cpu, seconds):
    """One thread a part, in the order they started (threads of one name told apart as
    name#1, name#2), sorted by CPU: CPU ms and wake-ups per audio second; what threads
    that ended during the track spent is the program's CPU less the live threads'."""
    names = {}
    rows = []
    for tid in sorted(after, key=int):
        name, spent, woken = after[tid]
        _, spent0, woken0 = before.get(tid, (name, 0.0, 0))
        names[name] = names.get(name, 0) + 1
        rows.append([name, names[name], spent - spent0, woken - woken0])
    live = sum(r[2] for r in rows)
    parts = ["%s %.1f ms (%.1f wake-ups)" % (name + ("#%d" % n if names[name] > 1 else ""),
                                             ms * 1000 / seconds, woken / seconds)
             for name, n, ms, woken in sorted(rows, key=lambda r: -r[2]) if ms > 0 or woken]
    parts.append("threads that ended meanwhile %.1f ms" % (max(0.0, cpu - live) * 1000 / seconds))
    return "desktop threads, per audio second: " + ", ".join(parts)


def settle(program):
    """Start-up is over once a whole second passes with the program nearly idle."""
    def quiet():
        before = program.cpu_seconds()
        rig.run_loop_for(1.0)
        return program.cpu_seconds() - before < 0.05
    rig.wait_until(quiet, 120, "the program to settle", step_ms=10)


def desktop_run(args, standin, queue, sink):
    save_session(standin, queue, args.quality)
    program = rig.Program(args.program, ["--token", rig.TOKEN, "--server", standin.url])
    try:
        bus = rig.session_bus()
        rig.wait_until(lambda: rig.name_owner(bus, PLAYER), 120, "the media player on the bus")
        rig.wait_until(lambda: rig.get_property(bus, PLAYER, MPRIS_PATH, MPRIS_PLAYER, "CanPlay"),
                       120, "the saved queue to be prepared")
        settle(program)
        sink.reset()
        threads0 = thread_cpu(program.pid)
        perf = None
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "2000", "--call-graph", "dwarf,16384",
                                     "-p", str(program.pid), "-o", args.perf],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        status = Status(bus)
        cpu0, t0 = program.cpu_seconds(), time.monotonic()
        bus.call_sync(PLAYER, MPRIS_PATH, MPRIS_PLAYER, "Play", None, None,
                      Gio.DBusCallFlags.NONE, 10000, None)
        rig.wait_until(lambda: status.value == "Playing", 60, "playback")
        rig.wait_until(lambda: status.value != "Playing", 3 * args.seconds + 60,
                       "the track to end", step_ms=20)
        cpu, wall = program.cpu_seconds() - cpu0, time.monotonic() - t0
        if perf:
            perf.send_signal(2)
            perf.wait()
        if args.threads:
            rig.note(thread_line(threads0, thread_cpu(program.pid), cpu, args.seconds))
        stats = sink.read()
        rig.check(stats["written"] >= 48000 * args.seconds * 0.95,
                  "the program played %d frames into the sink; its log ends:\n%s"
                  % (stats["written"], rig.log_text()[:200000]))
        return cpu, peak_mib(program.pid), wall, stats["recovered"]
    finally:
        rig.check(program.terminate() == 0, "the program did not end cleanly")


def mpd_run(args, url, sink):
    sink.reset()
    done = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "mpd-play.py"), url,
                           "--output", "alsa", "--soxr", args.mpd_soxr,
                           # MPD may learn a stream's length only once it has begun.
                           "--timeout", str(3 * args.seconds + 60)],
                          capture_output=True, text=True)
    rig.check(done.returncode == 0, "mpd-play.py: %s" % done.stderr.strip()[-2000:])
    fields = dict(f.split("=", 1) for f in done.stdout.split() if "=" in f)
    stats = sink.read()
    rig.check(stats["written"] >= 48000 * args.seconds * 0.95,
              "MPD played %d frames into the sink" % stats["written"])
    return (float(fields["play_cpu_s"]), float(fields["peak_mib"]),
            float(fields["play_wall_s"]), stats["recovered"])


def desktop_one(args, stats_path, deadline):
    """The desktop program's row of the players' table, inside its own namespace: signed in
    against a stand-in of its own there, its saved queue's track streamed; launched, and its
    Play sent as soon as its media controls can play, as a user resuming would."""
    standin = rig.Standin()
    try:
        make_track(os.path.join(os.environ["HOME"], "track.flac"), args.seconds)
        queue = one_track_queue(standin, os.path.join(os.environ["HOME"], "track.flac"),
                                args.seconds)
        save_session(standin, queue, args.quality)
        launched = time.monotonic_ns()
        program = rig.Program(args.program, ["--token", rig.TOKEN, "--server", standin.url])
        try:
            bus = rig.session_bus()
            rig.wait_until(lambda: rig.name_owner(bus, PLAYER), 120, "the media player on the bus",
                           step_ms=5)
            rig.wait_until(lambda: rig.get_property(bus, PLAYER, MPRIS_PATH, MPRIS_PLAYER,
                                                    "CanPlay"), 120, "the saved queue", step_ms=5)
            bus.call_sync(PLAYER, MPRIS_PATH, MPRIS_PLAYER, "Play", None, None,
                          Gio.DBusCallFlags.NONE, 10000, None)
            return desktop_players.watch(
                launched, program.pid, None, stats_path,
                lambda: desktop_players.track_over(stats_path, args.seconds), deadline)
        finally:
            program.terminate()
    finally:
        standin.stop()


def players_main(args):
    names = [n for n in args.players.split(",") if n]
    desktop_players.install_peers(names)
    work = os.path.join(os.environ["HOME"], "players")
    os.makedirs(work, exist_ok=True)
    track = os.path.join(work, "track.flac")
    make_track(track, args.seconds)
    load = open("/proc/loadavg").read().split()[0]
    found = desktop_players.rounds(names, track, args.program, args.sink_lib, args.seconds,
                                   args.runs, work)
    for name in names:
        label, _, work = desktop_players.PLAYERS[name]
        print("desktop players work|%s|%s|%s" % (name, label, work), flush=True)
    for line in desktop_players.lines(found, args.seconds):
        print("%s load=%s-%s" % (line, load, open("/proc/loadavg").read().split()[0]),
              flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--sink-lib", required=True)
    parser.add_argument("--seconds", type=int, default=60)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mpd-soxr", default=MPD_AT_PLAYER)
    parser.add_argument("--quality", type=int, default=1, choices=(0, 1, 2, 255),
                        help="the program's resampler quality preference (2 with "
                        "--mpd-soxr custom:28:98:100:50: the player at MPD's precision)")
    parser.add_argument("--threads", action="store_true",
                        help="also print the desktop's CPU and wake-ups thread by thread (threads "
                        "that ended during the track: their CPU together)")
    parser.add_argument("--perf", default="",
                        help="also record the desktop's samples over the track into this file")
    parser.add_argument("--players", default="",
                        help="the players' table of these players instead of the pairs")
    parser.add_argument("--one", default="", help=argparse.SUPPRESS)
    parser.add_argument("--track", default="", help=argparse.SUPPRESS)
    parser.add_argument("--result", default="", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.players:
        return players_main(args)
    if args.one:
        desktop_players.one(args.one, args.track, args.program, args.sink_lib, args.seconds,
                            args.result, lambda stats, deadline: desktop_one(args, stats, deadline))
        return 0
    rig.hold_display()  # the private X server ends with its last client: between two starts
    sink = Sink(args.sink_lib)
    track = os.path.join(os.environ["HOME"], "track.flac")
    make_track(track, args.seconds)
    standin = rig.Standin()
    try:
        queue = one_track_queue(standin, track, args.seconds)
        part = queue["MediaContainer"]["Metadata"][0]["Media"][0]["Part"][0]["key"]
        url = "%s%s?X-Plex-Token=%s" % (standin.url, part, rig.TOKEN)
        load = open("/proc/loadavg").read().split()[0]
        desktop, mpd = [], []
        for _ in range(args.runs):
            desktop.append(desktop_run(args, standin, queue, sink))
            mpd.append(mpd_run(args, url, sink))
        med = statistics.median
        ratio = med(d[0] / m[0] for d, m in zip(desktop, mpd))
        rss = med(d[1] / m[1] for d, m in zip(desktop, mpd))
        print("desktop while playing|%d|desktop_ms_per_s=%.2f mpd_ms_per_s=%.2f "
              "desktop_over_mpd=%.2f desktop_rss_mib=%.1f mpd_rss_mib=%.1f "
              "rss_desktop_over_mpd=%.2f desktop_dropouts=%d mpd_dropouts=%d runs=%d "
              "mpd_soxr=%s desktop_quality=%d load=%s-%s"
              % (args.seconds, med(d[0] for d in desktop) * 1000 / args.seconds,
                 med(m[0] for m in mpd) * 1000 / args.seconds, ratio,
                 med(d[1] for d in desktop), med(m[1] for m in mpd), rss,
                 sum(d[3] for d in desktop), sum(m[3] for m in mpd), args.runs, args.mpd_soxr,
                 args.quality, load, open("/proc/loadavg").read().split()[0]), flush=True)
    finally:
        standin.stop()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except rig.Failure as failure:
        print("desktop_play_bench: %s" % failure, file=sys.stderr)
        sys.exit(1)
