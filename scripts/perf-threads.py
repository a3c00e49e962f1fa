#!/usr/bin/env python3
"""Where a playing second goes, thread by thread and by kind of work: runs a command under
`perf record` (the kernel's CPU clock sampled at --frequency Hz in every thread, no hardware
counters needed) and sorts each sample by its thread and by what the sampled code does:

  decode        FFmpeg's libraries (demuxing, decoding, sample conversion)
  resample      soxr and the resampler around it
  chain         the other processors of the decoder stream's chain (widening, levelling)
  mix           the mixers (64-bit mix, gain ramps, conversion to the device's format)
  copies        memcpy, memmove, memset
  alloc         the allocator
  locks         mutexes and condition variables taken without waiting
  wake-ups      sleeping and being woken: the kernel, futex waits, timed sleeps, polls
  logging       formatting and writing log lines
  start-up      the dynamic loader and the kernel's work on its behalf in the main thread
  other         the rest of the program's own code
  unsampled     the thread's time on a processor that no sample saw: under a hypervisor
                the timer that samples does not fire while a thread is switched in or out,
                so this is in practice the cost of its wake-ups beyond what was sampled

usage: perf-threads.py --audio-seconds S [--frequency HZ] [--keep FILE] -- COMMAND [ARG ...]
Prints one line per thread with its CPU in ms per audio second, split by kind, the kinds'
totals over all threads, and the command's exit status. A thread's total is the kernel's own
count of its time on a processor (read while it runs, as scripts/thread-cpu.py does); the
samples split it, each worth 1/HZ of a second. Thread names of a process that
recur (two "stream_fill" threads) are told apart by their thread ids, in start order.
"""
import argparse
import collections
import importlib.util
import os
import re
import subprocess
import sys
import tempfile
import time

KINDS = ["decode", "resample", "chain", "mix", "copies", "alloc", "locks", "wake-ups",
         "logging", "start-up", "other"]

RULES = [
    ("decode", re.compile(r"^lib(avcodec|avformat|avutil|swresample)\b|FFmpegDecoder|DecoderStream")),
    ("resample", re.compile(r"^libsoxr\b|SoxrResampler|ResamplerProcessor|SwrResampler")),
    ("chain", re.compile(r"WideningProcessor|Leveling|Biquad|DsdFilter|applyProcessors")),
    ("mix", re.compile(r"MixerStream|RealtimeMixer|mixChunk|renderPiece|convertSamples|BiquadEQ")),
    ("copies", re.compile(r"mem(cpy|move|set)|__memmove|__memset|__memcpy|copy_user|copy_mc")),
    ("alloc", re.compile(r"malloc|_int_free|cfree|free@|operator new|operator delete|calloc|realloc")),
    ("locks", re.compile(r"pthread_mutex_(lock|unlock|trylock)|__GI___pthread_mutex|lll_lock|pthread_rwlock")),
    ("wake-ups", re.compile(r"futex|clock_nanosleep|nanosleep|epoll_wait|poll\b|__poll|ppoll|pthread_cond|"
                            r"sched_yield|schedule|pvm_|syscall|entry_SYSCALL|do_syscall|timerfd|"
                            r"hrtimer|try_to_wake_up|__x64_sys|eventfd|read@@|__read|write@@|__write")),
    ("logging", re.compile(r"AudioLogger|vfprintf|printf|snprintf|log[A-Z]\w*\(|logInfo|logDebug|logWarn")),
]


def classify(thread, dso, sym, main_thread):
    text = f"{dso} {sym}"
    if main_thread and (dso.startswith("ld-linux") or "_dl_" in sym):
        return "start-up"
    for kind, rule in RULES:
        if rule.search(dso) or rule.search(sym):
            return kind
    if dso == "[kernel.kallsyms]":
        return "start-up" if main_thread else "wake-ups"
    if dso.startswith("ld-linux"):
        return "start-up"
    return "other"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--audio-seconds", type=float, required=True)
    parser.add_argument("--frequency", type=int, default=4000)
    parser.add_argument("--keep", default="")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    data = args.keep or tempfile.mktemp(prefix="perf-threads-", suffix=".data")
    spec = importlib.util.spec_from_file_location(
        "thread_cpu", os.path.join(os.path.dirname(os.path.abspath(__file__)), "thread-cpu.py")
    )
    thread_cpu = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(thread_cpu)
    perf = subprocess.Popen(
        ["perf", "record", "-q", "-e", "cpu-clock", "-F", str(args.frequency), "-o", data, "--"]
        + command,
        stdout=subprocess.DEVNULL,
    )
    seen = {}
    while perf.poll() is None:
        thread_cpu.sample(thread_cpu.children_of({perf.pid}) - {perf.pid}, seen)
        time.sleep(0.05)
    rc = perf.returncode
    exact = {tid: t["cpu_ns"] / 1e6 / args.audio_seconds for (_, tid), t in seen.items()}
    report = subprocess.run(
        ["perf", "report", "-i", data, "--stdio", "-F", "sample,pid,dso,sym", "--sort",
         "pid,dso,sym", "-t", "\t"],
        capture_output=True, text=True, check=True,
    ).stdout
    if not args.keep:
        os.unlink(data)
    samples = collections.defaultdict(collections.Counter)
    first_tid = None
    for line in report.splitlines():
        if not line or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split("\t")]
        if len(parts) < 4:
            continue
        count, pidcomm, dso, sym = parts[0], parts[1], parts[2], parts[3]
        tid, _, comm = pidcomm.partition(":")
        tid = int(tid)
        first_tid = tid if first_tid is None else min(first_tid, tid)
        sym = re.sub(r"^\[[.k]\]\s*", "", sym)
        samples[(tid, comm)][(dso, sym)] += int(count)
    per_sample_ms = 1000.0 / args.frequency / args.audio_seconds
    totals = collections.Counter()
    names = collections.Counter()
    print(f"ms of CPU per audio second ({args.frequency} Hz sampling)")
    for (tid, comm), counts in sorted(samples.items()):
        kinds = collections.Counter()
        for (dso, sym), n in counts.items():
            kinds[classify(comm, dso, sym, tid == first_tid)] += n
        names[comm] += 1
        label = f"{comm}#{names[comm]}" if comm in ("stream_fill",) else comm
        sampled = sum(kinds.values()) * per_sample_ms
        all_ms = max(exact.get(tid, sampled), sampled)
        ms = {k: kinds[k] * per_sample_ms for k in KINDS}
        ms["unsampled"] = all_ms - sampled
        split = ", ".join(f"{k} {ms[k]:.2f}" for k in KINDS + ["unsampled"] if ms[k] >= 0.005)
        print(f"{label} [{tid}]: {all_ms:.2f} ({split})")
        for k in ms:
            totals[k] += ms[k]
    split = ", ".join(f"{k} {totals[k]:.2f}" for k in KINDS + ["unsampled"] if totals[k] >= 0.005)
    print(f"all threads: {sum(totals.values()):.2f} ({split})")
    return rc


if __name__ == "__main__":
    sys.exit(main())
