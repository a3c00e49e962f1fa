#!/usr/bin/python3
"""Whether the now-playing overlay over the visualizer can be read, as a user reads it, where
frames are drawn in software (Xvfb: Mesa's llvmpipe, the picture drawn below the window's
size): signed in against the stand-in and playing its album "First Album" by "The Alphas",
the window shown from the tray at each size asked for, the window read by OCR (tesseract)
once a second for --seconds. A second passes when the artist, the album and both times
(the position and the length, m:ss) are read; the window is taken each second and read
afterwards (from the first picture on); the screenshots are left in --shots. The presets
come as a user gets them, light ones too: the overlay's texts lie on dark backdrops, which
a light picture around them must not hide from the reading.

Printed per size: "overlay legibility|WxH|seconds=N read=M artist=A album=B times=T", and a
line per second that failed with what was read.

usage: VORLIND_SCREEN=1920x1080 with_display.sh overlay_legibility_try.py --program PATH
           --sink-lib PATH [--sizes 640x360,1280x720] [--seconds 20] [--shots DIR]
"""
import argparse
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "app", "shell"))
sys.path.insert(0, HERE)
import desktop_play_bench as play  # noqa: E402
import desktop_rig as rig  # noqa: E402
import desktop_visualizer_bench as viz  # noqa: E402
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

ARTIST = "The Alphas"
ALBUM = "First Album"
TIME = re.compile(r"\b\d{1,2}:\d\d\b")


def window_rect(program):
    for window in rig.visible_windows_of(program.pid):
        shell = dict(line.split("=", 1)
                     for line in rig.xdotool("getwindowgeometry", "--shell", window).split())
        return tuple(int(shell[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    raise rig.Failure("no window to read")


# A pixel of the overlay's text: light and grey (white at some opacity over the picture).
TEXT = bytes(0 if least >= 80 else 255 for least in range(256))


def drop_wide_shapes(mask, width, height):
    """Light grey shapes taller than a line of the overlay's text are the picture's, not
    letters (a light picture around a dark backdrop would otherwise frame the text as one
    black field, and tesseract reads no text boxed in by it): they are dropped from `mask`
    (one byte a pixel, 0 kept)."""
    limit = max(8, height // 8)
    seen = bytearray(len(mask))
    for start in range(len(mask)):
        if mask[start] != 0 or seen[start]:
            continue
        seen[start] = 1
        shape, stack, top, bottom = [], [start], start // width, start // width
        while stack:
            i = stack.pop()
            shape.append(i)
            y = i // width
            top, bottom = min(top, y), max(bottom, y)
            x = i - y * width
            for j in (i - 1 if x > 0 else -1, i + 1 if x + 1 < width else -1,
                      i - width, i + width):
                if 0 <= j < len(mask) and mask[j] == 0 and not seen[j]:
                    seen[j] = 1
                    stack.append(j)
        if bottom - top + 1 > limit:
            for i in shape:
                mask[i] = 255


def read_shot(path):
    """The window's text as tesseract reads it. The overlay's text is white at some opacity
    over a coloured picture: its light grey pixels are kept as black on white, the
    picture's coloured or dark ones dropped, and so are light grey shapes too tall for a
    letter; scaled up three times (the smallest text is some 10 pixels high at 640x360).
    One thread: the machine may be busy."""
    shot = GdkPixbuf.Pixbuf.new_from_file(path)
    width, height = shot.get_width(), shot.get_height()
    n, stride, pixels = shot.get_n_channels(), shot.get_rowstride(), shot.get_pixels()
    mask = bytearray(width * height)
    for y in range(height):
        row = pixels[y * stride:y * stride + width * n]
        r, g, b = row[0::n], row[1::n], row[2::n]
        least = bytes(map(lambda *c: min(c) if max(c) - min(c) < 48 else 0, r, g, b))
        mask[y * width:(y + 1) * width] = least.translate(TEXT)
    drop_wide_shapes(mask, width, height)
    grey = bytearray(width * height * 3)
    grey[0::3] = grey[1::3] = grey[2::3] = mask
    plain = GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(grey)),
                                            GdkPixbuf.Colorspace.RGB, False, 8, width, height,
                                            width * 3)
    big = plain.scale_simple(width * 3, height * 3, GdkPixbuf.InterpType.BILINEAR)
    # The whole window for the words; its foot, where the times are, for digits only.
    foot = big.new_subpixbuf(0, big.get_height() * 4 // 5, big.get_width(),
                             big.get_height() - big.get_height() * 4 // 5)
    texts = []
    for part, options in ((big, []), (foot, ["-c", "tessedit_char_whitelist=0123456789:"])):
        scaled = path + ".x3.png"
        part.savev(scaled, "png", [], [])
        done = subprocess.run(["tesseract", scaled, "-", "--psm", "11"] + options,
                              capture_output=True, text=True, timeout=600,
                              env=dict(os.environ, OMP_THREAD_LIMIT="1"))
        os.remove(scaled)
        texts.append(" ".join(done.stdout.split()))
    return texts


def drawn(rect, path):
    """Whether the window shows more than black (the first preset is up)."""
    x, y, width, height = rect
    shot = rig.screenshot(path, x, y, width, height)
    pixels = shot.get_pixels()
    return max(pixels[i] for i in range(0, len(pixels), 97)) > 40


def run_size(args, size, standin, queue, bus, host):
    play.save_session(standin, queue, 1)
    viz.window_size(size)
    host.items.clear()  # the last run's program and its item are gone
    program = rig.Program(args.program, ["--token", rig.TOKEN, "--server", standin.url])
    shots = args.shots or os.environ["HOME"]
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
        viz.check_window(program, size)
        rect = window_rect(program)
        probe = os.path.join(shots, "probe.png")
        rig.wait_until(lambda: drawn(rect, probe), 120, "the first picture")
        os.remove(probe)
        rig.run_loop_for(1)  # the overlay's fade-in
        # The window as it is each second, read afterwards (the reading takes longer).
        paths = []
        for second in range(args.seconds):
            start = time.monotonic()
            paths.append(os.path.join(shots, "overlay-%s-%02d.png" % (size, second)))
            x, y, width, height = rect
            rig.screenshot(paths[-1], x, y, width, height)
            rig.run_loop_for(max(0.0, 1.0 - (time.monotonic() - start)))
        rig.check(status.value == "Playing", "the track ended while read")
    finally:
        rig.check(program.terminate() == 0, "the program did not end cleanly")
    counts = {"read": 0, "artist": 0, "album": 0, "times": 0}
    for second, path in enumerate(paths):
        words, digits = read_shot(path)
        text = words + " | " + digits
        found = {"artist": ARTIST in words, "album": ALBUM in words,
                 "times": len(TIME.findall(digits)) >= 2}
        for k, v in found.items():
            counts[k] += 1 if v else 0
        if all(found.values()):
            counts["read"] += 1
        else:
            print("overlay legibility|%s|second %d unread: %s" % (size, second, text),
                  flush=True)
        if not args.shots:
            os.remove(path)
    print("overlay legibility|%s|seconds=%d read=%d artist=%d album=%d times=%d"
          % (size, args.seconds, counts["read"], counts["artist"], counts["album"],
             counts["times"]), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--sink-lib", required=True)
    parser.add_argument("--sizes", default="640x360,1280x720")
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--shots", default="")
    args = parser.parse_args()
    rig.hold_display()
    sink = play.Sink(args.sink_lib)
    track = os.path.join(os.environ["HOME"], "track.flac")
    length = 4 * args.seconds + 240
    play.make_track(track, length)
    standin = rig.Standin()
    try:
        queue = play.one_track_queue(standin, track, length)
        bus = rig.session_bus()
        host = rig.TrayHost(bus)
        for size in args.sizes.split(","):
            run_size(args, size, standin, queue, bus, host)
    finally:
        standin.stop()
        del sink
    return 0


if __name__ == "__main__":
    rig.run_test(main, tools=("xdotool", "tesseract"))
