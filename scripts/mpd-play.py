#!/usr/bin/env python3
"""Plays FILE once through a private MPD and reports what MPD alone cost.

usage: mpd-play.py FILE|URL [--timeout SECONDS] [--output null|alsa] [--soxr QUALITY]

MPD runs with its own configuration (its own socket, no database, no state; 48000:f:2),
never a system MPD. Its one output is its null output clocked in real time (--output null,
the default) or its ALSA output on the PCM "default" (--output alsa: the caller's ALSA
configuration, such as a private $HOME/.asoundrc, says what that PCM is). Its resampler is
soxr at "very high" (the default), another of soxr's named qualities, or
"custom:PRECISION:PASSBAND:STOPBAND:PHASE" (bits; percent of the source band; percent;
0 minimum to 50 linear phase), MPD's own custom settings. This script talks
MPD's protocol on the one connection it opens (add, play, then status and idle in turn: MPD
keeps the events of a connection that is not idling for its next idle, so a track that ends
between two commands is still seen), stops MPD when the player has stopped and reaps it with
wait4, so that the figures are MPD's own process (its threads included), not this script's
or a client's. Prints one line: "cpu_s=<user+system> peak_mib=<max RSS> wall_s=<start to
exit> play_cpu_s=<user+system from the play command to the end> play_wall_s=<that time>".
Exits 1 when MPD fails, or when the track has not finished within the deadline (default:
three times the track's length plus 30 s, as MPD reports it). FILE may be an http(s)
address, which MPD streams.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

CONF = """zeroconf_enabled "no"
bind_to_address "{socket}"
log_file "/dev/null"
audio_output_format "48000:f:2"
resampler {{
  plugin "soxr"
{resampler}}}
{output}"""

OUTPUTS = {
    "null": """audio_output {
  type "null"
  name "null"
  sync "yes"
  mixer_type "none"
}
""",
    "alsa": """audio_output {
  type "alsa"
  name "alsa"
  device "default"
  mixer_type "none"
}
""",
}


def resampler_block(quality):
    """The lines of MPD's resampler block for a named quality or a custom one."""
    if not quality.startswith("custom:"):
        return f'  quality "{quality}"\n'
    precision, passband, stopband, phase = quality.split(":")[1:]
    return (
        '  quality "custom"\n'
        f'  precision "{precision}"\n'
        f'  passband_end "{passband}"\n'
        f'  stopband_begin "{stopband}"\n'
        f'  phase_response "{phase}"\n'
    )


class Mpd:
    """One protocol connection: commands answered by OK or ACK."""

    def __init__(self, path, deadline):
        self.deadline = deadline
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.remaining())
        self.sock.connect(path)
        self.buffer = b""
        greeting = self.line()
        if not greeting.startswith("OK MPD "):
            raise RuntimeError(f"unexpected greeting {greeting!r}")

    def remaining(self):
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("deadline passed")
        return left

    def line(self):
        while b"\n" not in self.buffer:
            self.sock.settimeout(self.remaining())
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("MPD closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode("utf-8", "replace")

    def command(self, text):
        self.sock.settimeout(self.remaining())
        self.sock.sendall(text.encode("utf-8") + b"\n")
        fields = {}
        while True:
            line = self.line()
            if line == "OK":
                return fields
            if line.startswith("ACK"):
                raise RuntimeError(f"{text!r}: {line}")
            key, _, value = line.partition(": ")
            fields[key] = value


def process_cpu(pid):
    """User and system seconds of a live process so far (its threads included)."""
    with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def play(path, timeout, output, quality):
    folder = tempfile.mkdtemp(prefix="vorlind-mpd-")
    sock_path = os.path.join(folder, "socket")
    conf = os.path.join(folder, "mpd.conf")
    with open(conf, "w", encoding="utf-8") as f:
        f.write(
            CONF.format(socket=sock_path, resampler=resampler_block(quality), output=OUTPUTS[output])
        )
    started = time.monotonic()
    mpd = subprocess.Popen(
        ["mpd", "--no-daemon", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    failed = None
    played = (0.0, 0.0)
    try:
        deadline = started + 30
        while not os.path.exists(sock_path):
            if mpd.poll() is not None:
                raise RuntimeError(f"mpd exited {mpd.returncode} before listening")
            if time.monotonic() > deadline:
                raise TimeoutError("mpd did not listen within 30 s")
            time.sleep(0.01)
        # The socket file appears when MPD binds it, a moment before it listens.
        while True:
            try:
                client = Mpd(sock_path, deadline)
                break
            except ConnectionRefusedError:
                if mpd.poll() is not None or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        client.command("add " + quoted(path if "://" in path else "file://" + path))
        played_from = (process_cpu(mpd.pid), time.monotonic())
        client.command("play")
        song = client.command("currentsong")
        length = float(song.get("duration", song.get("Time", "0")) or 0)
        client.deadline = time.monotonic() + (timeout if timeout else 3 * length + 30)
        while client.command("status").get("state") == "play":
            client.command("idle player")
        played = (process_cpu(mpd.pid) - played_from[0], time.monotonic() - played_from[1])
    except (OSError, RuntimeError, TimeoutError, ValueError) as error:
        failed = error
    finally:
        if mpd.poll() is None:
            mpd.send_signal(signal.SIGTERM)
        # wait4 on MPD itself: its own user and system time and its peak resident set.
        _, status, usage = os.wait4(mpd.pid, 0)
        mpd.returncode = os.waitstatus_to_exitcode(status)
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)
    wall = time.monotonic() - started
    if failed is not None:
        print(f"mpd-play: {failed}", file=sys.stderr)
        return 1
    print(
        f"cpu_s={usage.ru_utime + usage.ru_stime:.3f} peak_mib={usage.ru_maxrss / 1024.0:.1f} "
        f"wall_s={wall:.2f} play_cpu_s={played[0]:.3f} play_wall_s={played[1]:.2f}"
    )
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--timeout", type=float, default=0.0)
    parser.add_argument("--output", choices=sorted(OUTPUTS), default="null")
    parser.add_argument("--soxr", default="very high")
    args = parser.parse_args()
    location = args.file if "://" in args.file else os.path.realpath(args.file)
    return play(location, args.timeout, args.output, args.soxr)


if __name__ == "__main__":
    sys.exit(main())
