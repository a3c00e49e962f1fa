#!/usr/bin/env python3
"""Times two commands side by side, in turn: A B A B ..., each run's CPU seconds (user +
system) and peak resident memory from the kernel's own accounting (wait4), then the medians
and the median of the pair-by-pair ratios A/B, so that a machine whose speed drifts still
compares like with like.

A command is measured as the process it starts (its children included). With --b-reports,
command B measures itself: it prints "cpu_s=<seconds> peak_mib=<MiB>" for the one process it
stands for (scripts/mpd-play.py reaps MPD and prints MPD's own figures), and those are taken
instead of the figures of B's whole process tree, which would count its driver too. A run
that fails (exit status not 0, or no such line) fails the comparison.

usage: bench-pair.py [--runs N] [--label TEXT] [--b-reports] --a 'COMMAND A' --b 'COMMAND B'
Prints one line: label, A and B medians (CPU s, peak MiB) and the ratios.
"""
import argparse
import os
import shlex
import statistics
import subprocess
import sys
import tempfile


def run(command, reports=False):
    """CPU seconds and peak RSS in MiB of one run of command (and its children), or the
    figures the command printed for itself."""
    out = subprocess.PIPE if reports else subprocess.DEVNULL
    with tempfile.TemporaryFile() as errors:
        proc = subprocess.Popen(command, stdout=out, stderr=errors)
        printed = proc.stdout.read().decode("utf-8", "replace") if reports else ""
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            errors.seek(0)
            said = errors.read().decode("utf-8", "replace").strip()[-2000:]
            sys.exit(f"{' '.join(command)} exited {proc.returncode}: {said}")
    if reports:
        fields = dict(f.split("=", 1) for f in printed.split() if "=" in f)
        if "cpu_s" not in fields or "peak_mib" not in fields:
            sys.exit(f"{command[0]} printed no cpu_s=... peak_mib=... line")
        return float(fields["cpu_s"]), float(fields["peak_mib"])
    # ru_maxrss is the largest single process of the tree, in KiB.
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--label", default="")
    parser.add_argument("--a", required=True)
    parser.add_argument("--b", required=True)
    parser.add_argument("--b-reports", action="store_true")
    args = parser.parse_args()
    a, b = shlex.split(args.a), shlex.split(args.b)
    run(a)  # warm-up: page cache and first-run costs out of the figures
    run(b, args.b_reports)
    cpu_ratio, rss_ratio, a_runs, b_runs = [], [], [], []
    for _ in range(args.runs):
        ra, rb = run(a), run(b, args.b_reports)
        a_runs.append(ra)
        b_runs.append(rb)
        cpu_ratio.append(ra[0] / rb[0] if rb[0] > 0 else float("nan"))
        rss_ratio.append(ra[1] / rb[1] if rb[1] > 0 else float("nan"))
    med = statistics.median
    print(
        f"{args.label}|{med(r[0] for r in a_runs):.3f}|{med(r[0] for r in b_runs):.3f}|"
        f"{med(cpu_ratio):.2f}|{med(r[1] for r in a_runs):.1f}|{med(r[1] for r in b_runs):.1f}|"
        f"{med(rss_ratio):.2f}"
    )


if __name__ == "__main__":
    main()
