#!/usr/bin/python3
"""The desktop program's footprint as a user meets it, signed in with a restored one-track queue
from the stand-in and no window: launch to the first audible frame (Play sent through its media
controls once they say CanPlay; the timed sink stamps the first frame above -100 dBFS), then
while it plays and while it is paused: CPU ms per second, wake-ups per second (the scheduler's
run count of every thread), RSS, peak RSS, PSS, threads (each also by thread name) and the
shared libraries mapped; the peak count of threads from launch to 10 s after the first sound
(sampled every millisecond, so a thread that lives less than that may be missed), with the
names alive at the peak; then Play again to the first sound after the pause. Before all that,
the median time of `PROGRAM --version` from exec to exit, most of it the dynamic loader's.

usage: with_display.sh desktop_footprint_probe.py --program PATH --sink-lib PATH
                                                  [--seconds 20] [--pause 10] [--tray]
                                                  [--mappings N]

--tray: a StatusNotifier tray on the bus (as on a desktop with one), so the program shows its
item there instead of an X11 tray icon.

--mappings N: after the playing window, the N largest parts of the memory by PSS, from
/proc/PID/smaps: each file by name (a library's text, data and relro together), the heap,
thread stacks and other anonymous memory, with their RSS, PSS and private dirty pages.
"""
import argparse
import collections
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_play_bench as bench  # noqa: E402
from gi.repository import Gio  # noqa: E402

rig = bench.rig


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    """Thread id: (name, CPU seconds, times it was put on a CPU)."""
    found = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                fields = f.read().split()
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
        except OSError:
            continue
        found[tid] = (name, int(fields[0]) / 1e9, int(fields[2]))
    return found


class ThreadPeak:
    """The most threads seen alive at once, and their names then, sampled on a thread of its
    own until stop() or its deadline."""

    def __init__(self, pid):
        self.pid, self.peak, self.names = pid, 0, collections.Counter()
        self.deadline = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()

    def _sample(self):
        while not self._stop.is_set():
            if self.deadline is not None and time.monotonic() > self.deadline:
                return
            try:
                tids = os.listdir("/proc/%d/task" % self.pid)
            except OSError:
                return
            if len(tids) > self.peak:
                names = collections.Counter()
                for tid in tids:
                    try:
                        with open("/proc/%d/task/%s/comm" % (self.pid, tid)) as f:
                            names[f.read().strip()] += 1
                    except OSError:
                        names["(ended)"] += 1
                self.peak, self.names = len(tids), names
            self._stop.wait(0.001)

    def stop_after(self, seconds):
        self.deadline = time.monotonic() + seconds

    def result(self):
        self._thread.join(60)
        return self.peak, self.names


def libraries(pid):
    """The shared objects the process has mapped."""
    found = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            fields = line.split(None, 5)
            if len(fields) == 6 and ".so" in os.path.basename(fields[5]):
                found.add(fields[5].strip())
    return found


def mappings(pid):
    """Kib of RSS, PSS and private dirty memory by what is mapped: a file's path, [heap],
    [stack], or [anon] for every other anonymous mapping (thread stacks, malloc arenas, GL)."""
    parts = collections.defaultdict(lambda: [0, 0, 0])
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if not fields:
                continue
            if "-" in fields[0] and len(fields) >= 5 and ":" not in fields[0]:
                name = fields[5] if len(fields) >= 6 else "[anon]"
                if name.startswith("[anon:") or name.startswith("[stack:"):
                    name = "[anon]"
            elif fields[0] == "Rss:":
                parts[name][0] += int(fields[1])
            elif fields[0] == "Pss:":
                parts[name][1] += int(fields[1])
            elif fields[0] == "Private_Dirty:":
                parts[name][2] += int(fields[1])
    return parts


def report_mappings(pid, count):
    parts = mappings(pid)
    total = [sum(v[i] for v in parts.values()) for i in range(3)]
    print("  memory by mapping (KiB rss/pss/private dirty), total %d/%d/%d:" % tuple(total))
    for name, (rss, pss, dirty) in sorted(parts.items(), key=lambda kv: -kv[1][1])[:count]:
        print("    %7d %7d %7d  %s" % (rss, pss, dirty, name))


def exec_to_exit_s(program, runs=15):
    """The median wall time of `PROGRAM --version`: exec, the dynamic loader's work and the
    static constructors, then main's first steps and exit."""
    times = []
    for _ in range(runs):
        start = time.monotonic()
        subprocess.run([program, "--version"], stdout=subprocess.DEVNULL, check=True)
        times.append(time.monotonic() - start)
    return statistics.median(times)


def window(pid, seconds):
    before, start = threads(pid), time.monotonic()
    rig.run_loop_for(seconds)
    after, spent = threads(pid), time.monotonic() - start
    cpu, wakes = collections.Counter(), collections.Counter()
    for tid, (name, seconds_on, runs) in after.items():
        _, seconds0, runs0 = before.get(tid, (name, 0.0, 0))
        cpu[name] += seconds_on - seconds0
        wakes[name] += runs - runs0
    return cpu, wakes, spent


def report(label, pid, cpu, wakes, spent):
    names = collections.Counter(name for name, _, _ in threads(pid).values())
    print("%s: cpu_ms_per_s=%.2f wakeups_per_s=%.1f rss_mib=%.1f peak_rss_mib=%.1f pss_mib=%.1f "
          "threads=%d libraries=%d" % (label, sum(cpu.values()) * 1000 / spent,
                                       sum(wakes.values()) / spent,
                                       status_kib(pid, "VmRSS") / 1024,
                                       status_kib(pid, "VmHWM") / 1024, pss_kib(pid) / 1024,
                                       sum(names.values()), len(libraries(pid))))
    print("  threads: " + ", ".join("%s %d" % kv for kv in sorted(names.items())))
    print("  wake-ups a second: " + ", ".join("%s %.1f" % (n, w / spent)
                                               for n, w in wakes.most_common() if w))
    print("  cpu ms a second: " + ", ".join("%s %.2f" % (n, c * 1000 / spent)
                                             for n, c in cpu.most_common() if c > 0))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--sink-lib", required=True)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--pause", type=int, default=10)
    parser.add_argument("--tray", action="store_true")
    parser.add_argument("--mappings", type=int, default=0)
    args = parser.parse_args()
    print("exec to exit of --version: %.3f s (median of 15)" % exec_to_exit_s(args.program))
    rig.hold_display()
    sink = bench.Sink(args.sink_lib)
    track = os.path.join(os.environ["HOME"], "track.flac")
    length = args.seconds + 20
    bench.make_track(track, length)
    standin = rig.Standin()
    try:
        queue = bench.one_track_queue(standin, track, length)
        bench.save_session(standin, queue, 1)
        sink.reset()
        bus = rig.session_bus()
        tray = rig.TrayHost(bus) if args.tray else None
        launched = time.monotonic()
        program = rig.Program(args.program, ["--token", rig.TOKEN, "--server", standin.url])
        peak = ThreadPeak(program.pid)
        rig.wait_until(lambda: rig.name_owner(bus, bench.PLAYER), 120, "the media controls",
                       step_ms=2)
        rig.wait_until(lambda: rig.get_property(bus, bench.PLAYER, bench.MPRIS_PATH,
                                                bench.MPRIS_PLAYER, "CanPlay"),
                       120, "the saved queue to be prepared", step_ms=2)
        ready = time.monotonic()
        bus.call_sync(bench.PLAYER, bench.MPRIS_PATH, bench.MPRIS_PLAYER, "Play", None, None,
                      Gio.DBusCallFlags.NONE, 10000, None)
        played = time.monotonic()
        try:
            rig.wait_until(lambda: sink.read()["first_audible_ns"] > 0, 60, "the first sound",
                           step_ms=1)
        except rig.Failure:
            print(program.stderr()[-3000:], file=sys.stderr)
            raise
        heard = sink.read()["first_audible_ns"] / 1e9
        peak.stop_after(10 - (time.monotonic() - heard))
        if tray is not None:
            tray.await_item()
        print("start-up: launch_to_can_play_s=%.3f play_to_first_sound_s=%.3f "
              "launch_to_first_sound_s=%.3f" % (ready - launched, heard - played,
                                                heard - launched))
        rig.run_loop_for(3)
        report("playing, no window", program.pid, *window(program.pid, args.seconds))
        count, names = peak.result()
        print("threads at their peak, launch to 10 s after the first sound: %d (%s)"
              % (count, ", ".join("%s %d" % kv for kv in sorted(names.items()))))
        if args.mappings:
            report_mappings(program.pid, args.mappings)
        bus.call_sync(bench.PLAYER, bench.MPRIS_PATH, bench.MPRIS_PLAYER, "Pause", None, None,
                      Gio.DBusCallFlags.NONE, 10000, None)
        rig.run_loop_for(3)
        report("paused, no window", program.pid, *window(program.pid, args.pause))
        # Resume: the sink's last audible frame moves past the moment Play was sent once the
        # first frame after the pause is heard.
        resumed = time.monotonic()
        bus.call_sync(bench.PLAYER, bench.MPRIS_PATH, bench.MPRIS_PLAYER, "Play", None, None,
                      Gio.DBusCallFlags.NONE, 10000, None)
        rig.wait_until(lambda: sink.read()["last_audible_ns"] / 1e9 > resumed, 60,
                       "the first sound after the pause", step_ms=1)
        print("resume: play_to_first_sound_s=%.3f"
              % (sink.read()["last_audible_ns"] / 1e9 - resumed))
        rig.check(program.terminate() == 0, "the program did not end cleanly")
    finally:
        standin.stop()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except rig.Failure as failure:
        print("desktop_footprint_probe: %s" % failure, file=sys.stderr)
        sys.exit(1)
