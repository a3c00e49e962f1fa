#!/usr/bin/env python3
"""Real-time playback, this player against MPD doing the same work, and both against the
floor of that work, in rounds: the player, MPD, the floor, in turn, so that all three see
the same load. Per round and command: CPU seconds (user + system) and peak resident memory
from the kernel's accounting of the reaped process (MPD's own process: scripts/mpd-play.py
reaps it and prints its figures), then per comparison the medians and the median of the
round-by-round ratios.

The work: one 44.1 kHz 16-bit stereo FLAC of each length played in real time, resampled to
48 kHz float with soxr at the same settings on both sides (MPD's custom soxr quality at the
player's pass band and phase, at MPD's nearest precision: it takes whole bit counts of 16,
20, 24, 28 or 32 only), into the same kind of output, both through ALSA to the PCM "default" that a private
$HOME/.asoundrc names, or each into its own in-process output:
- "null": ALSA's null plugin, which discards and keeps no time (MPD writes as fast as it
  decodes; the player keeps to real time by its own clock: the same work, spread over the
  track's length by the player only);
- "sink": the benchmark's timed sink (bench/app/timed_sink_pcm.cpp: it discards, keeps time
  as a card does, and fixes one buffer for both, PERIOD frames times PERIODS); its count of
  dropouts is printed for each side;
- "virtual": the player's virtual device against MPD's null output synced to real time: an
  output inside each process that discards and keeps time with a timer.
The floor is the same pipeline as the player's (decode, conversion, mixing, the device
callback) pumped as fast as it goes in a process of its own (pipeline_bench
--offline-child), on the same file. With --desktop, the desktop program playing the track
(`vorlind TRACK`, the same player in the program that maps the desktop's libraries) is a
fourth command of each round (of the lengths --desktop-seconds names).

usage: bench-playback.py --player PATH --floor PATH --sink-lib PATH [--desktop PATH]
                         [--desktop-seconds 20,60] [--seconds 20,60,300]
                         [--outputs null,sink,virtual] [--runs N] [--work DIR] [--mpd-soxr Q]
Prints one line per length and output, "playback|SECONDS|OUTPUT|key=value ...", and the
same lines into WORK/playback.lines.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench", "app"))
from timed_sink_stats import read_stats  # noqa: E402

PERIOD = 2048
PERIODS = 3
# The player's default resampler: 136.45 dB (22.67 bits), pass band to 98 %, linear phase.
MPD_AT_PLAYER = "custom:24:98:100:50"


def make_track(path, seconds):
    subprocess.run(
        [
            "ffmpeg", "-nostdin", "-v", "error", "-y",
            "-f", "lavfi", "-i", f"sine=f=440:r=44100:d={seconds}",
            "-f", "lavfi", "-i", f"anoisesrc=r=44100:d={seconds}:a=0.1",
            "-filter_complex",
            "[0][1]amix=inputs=2,aformat=sample_fmts=s16:channel_layouts=stereo",
            "-c:a", "flac", path,
        ],
        check=True,
    )


def run(command, env=None, reports=False):
    """CPU seconds and peak RSS (MiB) of one run, or the figures the command printed."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.monotonic()
        proc = subprocess.Popen(command, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - started
        code = os.waitstatus_to_exitcode(status)
        out.seek(0)
        printed = out.read().decode("utf-8", "replace")
        if code != 0:
            err.seek(0)
            said = err.read().decode("utf-8", "replace").strip()[-2000:]
            sys.exit(f"{' '.join(command)} exited {code}: {said}")
    if reports:
        fields = dict(f.split("=", 1) for f in printed.split() if "=" in f)
        return float(fields["cpu_s"]), float(fields["peak_mib"]), float(fields["wall_s"])
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0, wall


class Alsa:
    """A private $HOME whose .asoundrc makes "default" the null plugin or the timed sink, and
    the timed sink's counters."""

    def __init__(self, folder, lib=None):
        self.home = os.path.join(folder, "home")
        os.makedirs(self.home, exist_ok=True)
        self.stats = os.path.join(folder, "stats") if lib else None
        with open(os.path.join(self.home, ".asoundrc"), "w", encoding="utf-8") as f:
            if lib:
                f.write(
                    f'pcm_type.vorlind_timed_sink {{ lib "{lib}" }}\n'
                    f'pcm.!default {{ type vorlind_timed_sink stats "{self.stats}" '
                    f"period {PERIOD} periods {PERIODS} }}\n"
                )
            else:
                f.write("pcm.!default { type null }\n")
        self.reset()

    def reset(self):
        if self.stats:
            with open(self.stats, "wb") as f:
                f.write(b"\0" * 64)

    def read(self):
        return read_stats(self.stats)

    def env(self):
        env = dict(os.environ)
        env["HOME"] = self.home
        for key in ("XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            env.pop(key, None)
        return env


def compare(args, seconds, output, track, work, warm_track):
    here = os.path.dirname(os.path.abspath(__file__))
    mpd = [sys.executable, os.path.join(here, "mpd-play.py"), track, "--soxr", args.mpd_soxr]
    player = [args.player, track]
    desktop = [args.desktop, track] if args.desktop and seconds in args.desktop_seconds else None
    floor = [args.floor, "--offline-child=" + track]
    sink = None
    env = None
    if output in ("null", "sink"):
        alsa = Alsa(os.path.join(work, output), args.sink_lib if output == "sink" else None)
        sink = alsa if output == "sink" else None
        env = alsa.env()
        player += ["--device", "alsa:default"]
        if desktop:
            desktop += ["--device", "alsa:default"]
        mpd += ["--output", "alsa"]
    else:
        # Its own home too, so that the player's log and cache are as fresh as in the ALSA runs.
        home = os.path.join(work, "home-virtual")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home)
        player += ["--device", "virtual:default"]
        if desktop:
            desktop += ["--device", "virtual:default"]
    names = ["player", "mpd", "floor"] + (["desktop"] if desktop else [])
    sides = {name: [] for name in names}
    drops = {name: [] for name in names if name != "floor"}

    def one(name, file=track):
        def on(command):
            return [part.replace(track, file) for part in command]

        if sink:
            sink.reset()
        if name == "player":
            r = run(on(player), env)
        elif name == "desktop":
            r = run(on(desktop), env)
        elif name == "mpd":
            r = run(on(mpd), env, reports=True)
        else:
            r = run(on(floor))
        if sink and name != "floor" and file == track:
            stats = sink.read()
            if stats["written"] == 0 or stats["period"] != PERIOD:
                sys.exit(f"{name} did not play into the timed sink: {stats}")
            drops[name].append(stats["recovered"])
        return r

    load_start = open("/proc/loadavg").read().split()[0]
    # Warm-up on a short track: page cache and first-run costs out of the figures.
    for name in names:
        one(name, warm_track)
    for _ in range(args.runs):
        for name in names:
            sides[name].append(one(name))
    med = statistics.median
    cpu = {k: med(r[0] for r in v) for k, v in sides.items()}
    rss = {k: med(r[1] for r in v) for k, v in sides.items()}
    ratio_mpd = med(a[0] / b[0] for a, b in zip(sides["player"], sides["mpd"]))
    ratio_floor = med(a[0] / f[0] for a, f in zip(sides["player"], sides["floor"]))
    rss_mpd = med(a[1] / b[1] for a, b in zip(sides["player"], sides["mpd"]))
    fields = [
        f"player_cpu_s={cpu['player']:.3f}",
        f"mpd_cpu_s={cpu['mpd']:.3f}",
        f"floor_cpu_s={cpu['floor']:.3f}",
        f"player_ms_per_s={cpu['player'] * 1000 / seconds:.2f}",
        f"mpd_ms_per_s={cpu['mpd'] * 1000 / seconds:.2f}",
        f"floor_ms_per_s={cpu['floor'] * 1000 / seconds:.2f}",
        f"player_over_mpd={ratio_mpd:.2f}",
        f"player_over_floor={ratio_floor:.2f}",
        f"player_rss_mib={rss['player']:.1f}",
        f"mpd_rss_mib={rss['mpd']:.1f}",
        f"rss_player_over_mpd={rss_mpd:.2f}",
        f"runs={args.runs}",
        f"mpd_soxr={args.mpd_soxr}",
        f"load={load_start}-{open('/proc/loadavg').read().split()[0]}",
    ]
    if desktop:
        fields += [
            f"desktop_cpu_s={cpu['desktop']:.3f}",
            f"desktop_ms_per_s={cpu['desktop'] * 1000 / seconds:.2f}",
            f"desktop_over_floor={med(a[0] / f[0] for a, f in zip(sides['desktop'], sides['floor'])):.2f}",
            f"desktop_over_mpd={med(a[0] / b[0] for a, b in zip(sides['desktop'], sides['mpd'])):.2f}",
            f"desktop_rss_mib={rss['desktop']:.1f}",
            f"rss_desktop_over_mpd={med(a[1] / b[1] for a, b in zip(sides['desktop'], sides['mpd'])):.2f}",
        ]
    if sink:
        fields += [f"{name}_dropouts={sum(d)}" for name, d in drops.items()]
    return f"playback|{seconds}|{output}|" + " ".join(fields)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--player", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--sink-lib", required=True)
    parser.add_argument("--desktop", default="")
    parser.add_argument("--seconds", default="20,60,300")
    parser.add_argument("--outputs", default="null,sink,virtual")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--desktop-seconds", default="20,60",
                        help="the lengths whose rounds include the desktop program")
    parser.add_argument("--work", default="")
    parser.add_argument("--mpd-soxr", default=MPD_AT_PLAYER)
    args = parser.parse_args()
    args.desktop_seconds = {int(s) for s in args.desktop_seconds.split(",") if s}
    work = args.work or tempfile.mkdtemp(prefix="vorlind-playback-")
    os.makedirs(work, exist_ok=True)
    lines = []
    try:
        warm_track = os.path.join(work, "warm-up.flac")
        make_track(warm_track, 4)
        for seconds in (int(s) for s in args.seconds.split(",")):
            track = os.path.join(work, f"track-{seconds}.flac")
            make_track(track, seconds)
            for output in args.outputs.split(","):
                line = compare(args, seconds, output, track, work, warm_track)
                print(line, flush=True)
                lines.append(line)
    finally:
        if args.work:
            with open(os.path.join(work, "playback.lines"), "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
