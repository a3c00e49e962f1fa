#!/usr/bin/env python3
"""Runs a command and says where its CPU time went, thread by thread: each thread's time on
a processor (the kernel's own count, /proc/PID/task/TID/schedstat, in nanoseconds) and its
voluntary and forced context switches (its wake-ups, and the times it was preempted), read
every 50 ms while the command runs, so that a thread that has ended keeps the last figures
read of it. The command's descendants are followed too (a driver script and the daemon it
starts), each thread under its process's name.

usage: thread-cpu.py [--audio-seconds S] [--json FILE] -- COMMAND [ARG ...]

Prints one line per thread, sorted by process and CPU time: process, thread name, CPU ms,
and with --audio-seconds the CPU ms and wake-ups per audio second. Threads of one process
with the same name are summed into one line, with their count. The exit status is the
command's. The figures of a thread that lived less than one reading interval are lost,
which the line "threads seen" lets one judge.
"""
import argparse
import json
import os
import subprocess
import sys
import time


def read(path):
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def children_of(pids):
    """Every process whose parent is in pids, recursively."""
    found = set(pids)
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = read(f"/proc/{entry}/stat")
        if not stat:
            continue
        # The name may hold spaces and parentheses: the fields start after the last ')'.
        fields = stat[stat.rfind(")") + 2 :].split()
        parents[int(entry)] = int(fields[1])
    grew = True
    while grew:
        grew = False
        for pid, ppid in parents.items():
            if ppid in found and pid not in found:
                found.add(pid)
                grew = True
    return found


def sample(pids, seen):
    for pid in pids:
        process = (read(f"/proc/{pid}/comm") or "?").strip()
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            base = f"/proc/{pid}/task/{tid}"
            sched = read(base + "/schedstat")
            status = read(base + "/status")
            name = read(base + "/comm")
            if not sched or not status or not name:
                continue
            voluntary = forced = 0
            for line in status.splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    voluntary = int(line.split()[1])
                elif line.startswith("nonvoluntary_ctxt_switches:"):
                    forced = int(line.split()[1])
            seen[(pid, int(tid))] = {
                "process": process,
                "thread": name.strip(),
                "cpu_ns": int(sched.split()[0]),
                "voluntary": voluntary,
                "forced": forced,
            }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--audio-seconds", type=float, default=0.0)
    parser.add_argument("--json", default="")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    proc = subprocess.Popen(command)
    seen = {}
    while proc.poll() is None:
        sample(children_of({proc.pid}), seen)
        time.sleep(0.05)
    groups = {}
    for (pid, _), t in seen.items():
        key = (t["process"], pid, t["thread"])
        g = groups.setdefault(key, {"cpu_ns": 0, "voluntary": 0, "forced": 0, "count": 0})
        for field in ("cpu_ns", "voluntary", "forced"):
            g[field] += t[field]
        g["count"] += 1
    per = args.audio_seconds
    rows = sorted(groups.items(), key=lambda kv: (kv[0][1], -kv[1]["cpu_ns"]))
    total = sum(g["cpu_ns"] for g in groups.values())
    print(f"threads seen: {len(seen)}; CPU of all of them: {total / 1e6:.1f} ms")
    for (process, pid, thread), g in rows:
        line = f"{process}[{pid}] {thread} x{g['count']}: {g['cpu_ns'] / 1e6:.1f} ms"
        if per > 0:
            line += (
                f", {g['cpu_ns'] / 1e6 / per:.3f} ms and {g['voluntary'] / per:.1f} wake-ups"
                f" ({g['forced'] / per:.1f} preempted) per audio second"
            )
        print(line)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(
                [
                    {"process": p, "pid": pid, "thread": t, **g}
                    for (p, pid, t), g in groups.items()
                ],
                f,
            )
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
