"""The desktop players side by side, each as its users start it: one track played into the
same timed ALSA sink (bench/app/timed_sink_pcm.cpp) behind ALSA's `plug`, so that a player
that does not make 48 kHz itself is converted by ALSA, each player in a network namespace,
home, session bus and X server of its own (tests/app/support/with_display.sh under
`unshare -n`), the players of a round started together in a rotating order.

Measured from outside each player, sampled every 20 ms while it runs: its CPU over the whole
process (every thread, from the scheduler's own count) from the first to the last audible
frame as the sink's clock plays them, the peak of its RSS (VmHWM) and of its PSS
(smaps_rollup, every 0.5 s), the most threads it had, its wake-ups (voluntary context
switches of all its threads) a second over that span, and its start-up: from its launch to
the first audible frame.

desktop_play_bench.py --players runs the rounds and prints one line a player:
"desktop players|NAME|key=value ...". The one player of a run is measured by
desktop_play_bench.py --one NAME inside its namespace; it writes its figures as JSON.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
from timed_sink_stats import read_stats  # noqa: E402

PERIOD = 2048
PERIODS = 3
SAMPLE_S = 0.02
PSS_EVERY = 25  # samples

# What each player is, the Debian package it comes from, and the work it does on the way to
# the sink (which rows do the same work: the track is 44.1 kHz 16-bit stereo FLAC, the sink
# takes 48 kHz float or 32-bit integer).
PLAYERS = {
    "desktop": ("this player's desktop app, signed in, no window, streaming from the stand-in "
                "over loopback HTTP", None,
                "decodes, resamples with its own resampler (136.45 dB) to 48 kHz float"),
    "vorlind-file": ("`vorlind FILE`", None,
                     "decodes, resamples with its own resampler (136.45 dB) to 48 kHz float"),
    "audacious": ("Audacious, GTK interface", "audacious",
                  "decodes to 44.1 kHz; ALSA's plug converts (linear rate)"),
    "audacious-headless": ("Audacious headless (-H)", "audacious",
                           "decodes to 44.1 kHz; ALSA's plug converts (linear rate)"),
    "rhythmbox": ("Rhythmbox", "rhythmbox",
                  "GStreamer decodes; alsasink takes the rate ALSA's plug offers (44.1 kHz), "
                  "which plug converts (linear rate)"),
    "strawberry": ("Strawberry", "strawberry",
                   "GStreamer decodes; alsasink takes the rate ALSA's plug offers (44.1 kHz), "
                   "which plug converts (linear rate)"),
    "mpd": ("MPD", "mpd", "decodes, resamples with soxr (very high) to 48 kHz float"),
}


def asoundrc(home, lib, stats):
    with open(os.path.join(home, ".asoundrc"), "w", encoding="utf-8") as f:
        f.write(f'pcm_type.vorlind_timed_sink {{ lib "{lib}" }}\n'
                f'pcm.timed {{ type vorlind_timed_sink stats "{stats}" '
                f"period {PERIOD} periods {PERIODS} }}\n"
                'pcm.!default { type plug slave.pcm "timed" }\n')
    with open(stats, "wb") as f:
        f.write(b"\0" * 64)


def install_peers(names):
    """The peers' Debian packages, installed here (by the benchmark, never by the tests)."""
    # Each package's program has the package's name.
    packages = {PLAYERS[n][1] for n in names if PLAYERS[n][1]}
    missing = sorted(p for p in packages if not shutil.which(p))
    if missing:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        extra = {"audacious": ["audacious-plugins"],
                 "rhythmbox": ["rhythmbox-plugins", "gir1.2-rb-3.0", "gir1.2-peas-1.0",
                               "gstreamer1.0-alsa", "gstreamer1.0-plugins-good"],
                 "strawberry": ["gstreamer1.0-alsa", "gstreamer1.0-plugins-good"]}
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends"] + missing +
                       sum((extra.get(m, []) for m in missing), []),
                       check=True, env=env, stdout=subprocess.DEVNULL)


def process_figures(pid, seen):
    """(CPU seconds, voluntary switches, threads now, VmHWM MiB) of the process: the CPU and
    the switches summed over every thread it has had, each thread's as last seen in `seen`
    (tid: (cpu, switches)), so that a thread that ends, a track's output thread for one,
    takes its part along no more than one sample's worth."""
    threads = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                cpu = int(f.read().split()[0]) / 1e9
            woken = 0
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        woken = int(line.split()[1])
            seen[tid] = (cpu, woken)
            threads += 1
        except (OSError, ValueError):
            continue
    hwm = 0.0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1]) / 1024.0
    return (sum(c for c, _ in seen.values()), sum(w for _, w in seen.values()), threads, hwm)


def pss_mib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def descendant(pid, comm):
    """The first process under pid (or pid itself) whose name is comm, or None."""
    todo = [pid]
    while todo:
        p = todo.pop(0)
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().strip() == comm:
                    return p
            with open("/proc/%d/task/%d/children" % (p, p)) as f:
                todo += [int(c) for c in f.read().split()]
        except OSError:
            continue
    return None


def at(samples, when_ns, index):
    """The figure `index` of the samples, linearly between the two around when_ns."""
    before = [s for s in samples if s[0] <= when_ns]
    after = [s for s in samples if s[0] >= when_ns]
    if not before:
        return after[0][index]
    if not after:
        return before[-1][index]
    a, b = before[-1], after[0]
    if b[0] == a[0]:
        return a[index]
    return a[index] + (b[index] - a[index]) * (when_ns - a[0]) / (b[0] - a[0])


def watch(launched_ns, player_pid, comm, stats_path, until, deadline_s):
    """Samples the player until until() is true or it ends; its figures as a dict."""
    samples = []  # (monotonic ns, cpu s, woken)
    peak_threads = 0
    peak_rss = 0.0
    peak_pss = 0.0
    measured = None
    seen = {}
    n = 0
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if measured is None:
            measured = descendant(player_pid, comm) if comm else player_pid
        if measured is not None:
            try:
                cpu, woken, threads, hwm = process_figures(measured, seen)
                samples.append((time.monotonic_ns(), cpu, woken))
                peak_threads = max(peak_threads, threads)
                peak_rss = max(peak_rss, hwm)
                if n % PSS_EVERY == 0:
                    peak_pss = max(peak_pss, pss_mib(measured))
                n += 1
            except OSError:
                break  # it has ended
        if until():
            break
        time.sleep(SAMPLE_S)
    stats = read_stats(stats_path)
    first, last = stats["first_audible_ns"], stats["last_audible_ns"]
    figures = {"rss_mib": peak_rss, "pss_mib": peak_pss, "threads": peak_threads,
               "dropouts": stats["recovered"], "written": stats["written"]}
    if first and last > first and samples:
        heard = (last - first) / 1e9
        figures.update(
            heard_s=heard,
            cpu_ms_per_s=(at(samples, last, 1) - at(samples, first, 1)) * 1000 / heard,
            wakeups_per_s=(at(samples, last, 2) - at(samples, first, 2)) / heard,
            startup_s=(first - launched_ns) / 1e9)
    return figures


def command(name, track, program):
    """The command line of a player that plays the file, and the name of the process that
    plays (None: the one started)."""
    if name == "vorlind-file":
        return [program, track, "--device", "alsa:default"], None
    if name == "audacious":
        return ["audacious", "-q", track], "audacious"
    if name == "audacious-headless":
        return ["audacious", "-H", "-q", track], "audacious"
    if name == "rhythmbox":
        return ["rhythmbox"], None  # told to play by rhythmbox-client once it is up
    if name == "strawberry":
        return ["strawberry", "--load", track, "--play"], None
    if name == "mpd":
        return [sys.executable, os.path.join(SOURCE, "scripts", "mpd-play.py"), track,
                "--output", "alsa", "--soxr", "very high"], "mpd"
    raise ValueError(name)


def has_owner(name):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.NameHasOwner", name],
                         capture_output=True, text=True).stdout
    return "true" in out


def track_over(stats_path, seconds):
    """Nearly the whole track was written and nothing audible has played for half a second:
    told by the sink, without asking the player anything."""
    stats = read_stats(stats_path)
    return (stats["written"] >= 48000 * seconds * 0.98 and stats["last_audible_ns"] != 0 and
            time.monotonic_ns() - stats["last_audible_ns"] > 500_000_000)


def one(name, track, program, lib, seconds, result, desktop_run=None):
    """Inside the player's own namespace, home, bus and display: its figures into `result`."""
    stats = os.path.join(os.environ["HOME"], "sink.stats")
    asoundrc(os.environ["HOME"], lib, stats)
    deadline = 3 * seconds + 90
    if name == "desktop":
        figures = desktop_run(stats, deadline)
    else:
        argv, comm = command(name, track, program)
        launched = time.monotonic_ns()
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if name == "rhythmbox":
            # The file is handed to the running instance as soon as it is on the bus.
            until = time.monotonic() + 120
            while time.monotonic() < until and proc.poll() is None and not has_owner(
                    "org.gnome.Rhythmbox3"):
                time.sleep(0.02)
            subprocess.run(["rhythmbox-client", "--no-start", "--play-uri=file://" + track],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        # Players that stay once the track is over are done when the sink says so.
        stays = name in ("rhythmbox", "strawberry")
        figures = watch(launched, proc.pid, comm, stats,
                        (lambda: proc.poll() is not None or track_over(stats, seconds))
                        if stays else (lambda: proc.poll() is not None), deadline)
        if proc.poll() is None:
            proc.terminate()
        proc.wait()
    figures["name"] = name
    with open(result, "w", encoding="utf-8") as f:
        json.dump(figures, f)


def rounds(names, track, program, lib, seconds, runs, work):
    """`runs` rounds, each player in its own namespace, all of a round started together (in
    an order that turns by one each round); each player's figures of each round."""
    script = os.path.join(HERE, "desktop_play_bench.py")
    display = os.path.join(SOURCE, "tests", "app", "support", "with_display.sh")
    found = {n: [] for n in names}
    for r in range(runs):
        order = names[r % len(names):] + names[:r % len(names)]
        children = []
        for name in order:
            result = os.path.join(work, "%s-%d.json" % (name, r))
            inner = ["sh", display, sys.executable, script, "--one", name, "--track", track,
                     "--program", program, "--sink-lib", lib, "--seconds", str(seconds),
                     "--result", result]
            argv = ["unshare", "-n", "--", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]
            children.append((name, result, subprocess.Popen(argv + inner)))
        for name, result, child in children:
            child.wait()
            if os.path.exists(result):
                with open(result, encoding="utf-8") as f:
                    found[name].append(json.load(f))
    return found


def lines(found, seconds):
    """One line a player: the medians of its rounds."""
    out = []
    for name, runs in found.items():
        heard = [r for r in runs if "cpu_ms_per_s" in r]
        if not heard:
            out.append("desktop players|%s|runs=0" % name)
            continue

        def med(key):
            return statistics.median(r[key] for r in heard)
        out.append("desktop players|%s|cpu_ms_per_s=%.1f rss_mib=%.0f pss_mib=%.0f threads=%d "
                   "wakeups_per_s=%.0f startup_s=%.2f heard_s=%.1f dropouts=%d runs=%d seconds=%d"
                   % (name, med("cpu_ms_per_s"), med("rss_mib"), med("pss_mib"), med("threads"),
                      med("wakeups_per_s"), med("startup_s"), med("heard_s"),
                      sum(r["dropouts"] for r in heard), len(heard), seconds))
    return out
