#!/usr/bin/env python3
"""Times two commands side by side as whole processes: A B A B ..., each run's CPU seconds
(user + system of the process and its children) and peak resident memory from the
kernel's own accounting (wait4), then the medians and the median of the pair-by-pair
ratios A/B, so that a machine whose speed drifts still compares like with like.

usage: bench-pair.py [--runs N] [--label TEXT] --a 'COMMAND A' --b 'COMMAND B'
Prints one line: label, A and B medians (CPU s, peak MiB) and the ratios.
"""
import argparse
import os
import shlex
import statistics
import subprocess
import sys


def run(command):
    """CPU seconds and peak RSS in MiB of one run of command (and its children)."""
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        print(f"warning: {command[0]} exited {proc.returncode}", file=sys.stderr)
    # ru_maxrss is the largest single process of the tree, in KiB.
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--label", default="")
    parser.add_argument("--a", required=True)
    parser.add_argument("--b", required=True)
    args = parser.parse_args()
    a, b = shlex.split(args.a), shlex.split(args.b)
    run(a)  # warm-up: page cache and first-run costs out of the figures
    run(b)
    cpu_ratio, rss_ratio, a_runs, b_runs = [], [], [], []
    for _ in range(args.runs):
        ra, rb = run(a), run(b)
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
