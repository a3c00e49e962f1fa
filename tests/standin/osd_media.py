"""Routes the overlay's media fetcher asks for, for the loopback stand-in (load with --module
after plex_server.py).

  GET /photo/:/transcode?url=<thumb>&...   a 4 x 2 PNG: the top row red, green, blue, white,
                                           the bottom row black with alpha 255, 128, 64, 0;
                                           ?url=/broken answers bytes that are no image,
                                           ?url=/huge a valid 5000 x 1 PNG
  GET /library/levels?source=&ratingKey=   the companion's levels: {"MediaContainer":
                                           {"Level": [{"v": -30}, {"v": -12}, {"v": -6}]}};
                                           ratingKey "none" answers an empty list
"""

import json
import struct
import zlib


def _png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


ART = _png(4, 2, [
    [255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255],
    [0, 0, 0, 255, 0, 0, 0, 128, 0, 0, 0, 64, 0, 0, 0, 0],
])


HUGE = _png(5000, 1, [[200, 100, 50, 255] * 5000])


def r_photo(ex, m):
    if ex.param("url") == "/huge":
        ex.reply(200, HUGE, "image/png")
        return
    if ex.param("url") == "/broken":
        ex.reply(200, b"not an image at all", "image/jpeg")
        return
    ex.reply(200, ART, "image/png")


def r_companion_levels(ex, m):
    levels = [] if ex.param("ratingKey") == "none" else [{"v": -30}, {"v": -12}, {"v": -6}]
    ex.reply(200, json.dumps({"MediaContainer": {"Level": levels}}), "application/json")


def register(standin):
    standin.route("GET", r"^/photo/:/transcode$", r_photo)
    standin.route("GET", r"^/library/levels$", r_companion_levels)
