"""Plex Media Server routes for the loopback stand-in (load with --module).

A small generated music library answered in the server's JSON "MediaContainer" shape:
sections, paged library lists, items with media details, children, hubs, search,
playlists, genres, folders, first characters, server play queues (create, get, add,
move, shuffle, unshuffle), timeline reports, ratings, loudness levels, lyric bodies,
thumbnails, the media files themselves with byte ranges, and an Ogg/Opus conversion of
any track (start and stop). Audio is made on first use with the ffmpeg tool and kept in
memory, so nothing is left on disk.

Library:
  section 1 "Music"       artists 1001..1120 (120 unless "artists" says otherwise, paged
                          with totalSize), albums 2001..2002,
                          tracks 3001..3005 (3001-3003 FLAC on album 2001, 3004-3005 MP3
                          on album 2002), playlist 4001
  section 2 "Photos"      a photo section (not music)
  section 3 "More Music"  70 artists 5001..5070 whose lists carry no totalSize or size
Requests are recorded by the base stand-in's log like every other request.

Stream ids: a track's audio stream is 5000 + its rating key (8001 for 3001); its lyric
streams are 6000 + the rating key (9001 for 3001), then 10 times that plus 1, 2, ... for
further ones. "/library/streams/<id>/levels?subsample=N" answers N levels (default 128)
in dB: the RMS level of each of N equal stretches of the track's audio.

Play queues answer a window around their selected item: "window" items on each side
(default 25), the item named by "center" becoming the selected one, or the run asked for
by X-Plex-Container-Start and X-Plex-Container-Size; "playQueueSelectedItemOffset" gives
the selected item's index in the whole queue. Items added with next=1 follow the selected
item.

Control route (control port):
  POST /plex/library   {"tracks": {rk: {...}}, "albums": {rk: {...}}, "replace": bool}
                       adds (or, with replace, puts in place of the built-in ones) tracks
                       and albums. A track has "title", "album", "index", "codec" ("flac"
                       or "mp3"), "freq", and optionally "duration_s" (default 3),
                       or instead of a generated tone "file" (a path whose bytes are
                       served as the track, with "container" naming its container,
                       "rate" its sample rate and "duration_s" its length as announced),
                       "bitrate" (the announced media bitrate), "loudness", "startRamp"
                       and "endRamp" (texts of "<dB> <seconds>" points separated by ";"),
                       "levels" (the Level entries its audio stream's levels answer with,
                       as given; without it they are measured from the track's audio) and
                       "lyrics" (its lyric streams, in order: {"provider", "timed",
                       "format", "body", "status"}, each optional; status 404 or 500
                       answers the body fetch with that status; without it one LRC stream)
                       and "originalTitle" (the track's own artist). Besides these:
                       "artists": n   section 1 holds n artists (1001.., default 120)
                       "hubs": {"extra": n, "items": m}   n more section hubs after the
                                      built-in ones ("music.extra.<i>"), m artists each
                       "search": {"artist": n, "album": n, "track": n, "playlist": n}
                                      search answers with that many entries of each kind
                                      (artists 1001.., albums, tracks and playlist 4001
                                      repeated as needed) instead of its built-in reply;
                                      null goes back to the built-in one
  POST /plex/root      {"gate": name} holds replies to "/" (the server identity) on that
                       gate; {"gate": null} ends it.
"""

import json
import math
import random
import re
import subprocess
import tempfile
import threading
import os

MACHINE_ID = "standin-pms-0001"
SERVICE_MACHINE_ID = "standin-service-0002"

_lock = threading.Lock()
_media = {}        # rating key -> bytes of the file
_opus = {}         # rating key -> bytes of the Ogg/Opus conversion
_queues = {}       # queue id -> {"items": [rating keys], "ids": [item ids], "shuffled": bool}
_next_queue = [100]
_next_item = [1]


def _gen_audio(args, suffix):
    fd, path = tempfile.mkstemp(suffix=suffix, prefix="plex-standin-")
    os.close(fd)
    try:
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"] + args + [path],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(path, "rb") as f:
            return f.read()
    finally:
        try:
            os.unlink(path)
        except OSError:
            pass


TRACKS = {
    "3001": {"title": "Sine One", "album": "2001", "index": 1, "codec": "flac", "freq": 440},
    "3002": {"title": "Sine Two", "album": "2001", "index": 2, "codec": "flac", "freq": 550},
    "3003": {"title": "Sine Three", "album": "2001", "index": 3, "codec": "flac", "freq": 660},
    "3004": {"title": "Square Four", "album": "2002", "index": 1, "codec": "mp3", "freq": 330},
    "3005": {"title": "Square Five", "album": "2002", "index": 2, "codec": "mp3", "freq": 220},
}
# The ramp texts of the built-in tracks, in the server's form: "<dB> <seconds>" points.
for _t in TRACKS.values():
    _t.update({"loudness": -14.5, "startRamp": "-20 0;-14.5 0.5", "endRamp": "-14.5 0;-30 1.0"})
# The first track's levels hold the entries a tolerant reader has to skip.
TRACKS["3001"]["levels"] = [{"v": -20.0}, {"x": 1}, {"v": -10}, {"v": "bad"}, {"v": -3.5}]
DEFAULT_LYRICS = "[00:00.50]First line\n[00:01.50]Second line\n"
ALBUMS = {
    "2001": {"title": "First Album", "artist": "1001", "year": 2001},
    "2002": {"title": "Second Album", "artist": "1002", "year": 2003},
}
ARTIST_NAMES = ["The Alphas", "Bravo", "Charlie", "Delta", "Echo"]
# What tests may change: the number of section 1 artists, extra hubs, a search reply.
SHAPE = {"artists": 120, "hubs": None, "search": None}


def artist_title(i):
    return ARTIST_NAMES[i] if i < len(ARTIST_NAMES) else "Artist %03d" % (i + 1)


def media_bytes(rk):
    with _lock:
        if rk in _media:
            return _media[rk]
    t = TRACKS[rk]
    if "file" in t:
        with open(t["file"], "rb") as f:
            data = f.read()
        with _lock:
            _media[rk] = data
        return data
    src = ["-f", "lavfi", "-i", "sine=frequency=%d:sample_rate=44100:duration=%s" % (t["freq"], t.get("duration_s", 3)),
           "-ac", "2"]
    if t["codec"] == "flac":
        data = _gen_audio(src + ["-c:a", "flac", "-sample_fmt", "s16"], ".flac")
    else:
        data = _gen_audio(src + ["-c:a", "libmp3lame", "-b:a", "128k"], ".mp3")
    with _lock:
        _media[rk] = data
    return data


def opus_bytes(rk, bitrate):
    key = (rk, bitrate)
    with _lock:
        if key in _opus:
            return _opus[key]
    src = media_bytes(rk)
    fd, inpath = tempfile.mkstemp(prefix="plex-standin-in-")
    with os.fdopen(fd, "wb") as f:
        f.write(src)
    try:
        data = _gen_audio(["-i", inpath, "-c:a", "libopus", "-b:a", "%dk" % bitrate, "-ac", "2", "-f", "ogg"], ".ogg")
    finally:
        os.unlink(inpath)
    with _lock:
        _opus[key] = data
    return data


def track_entry(rk, full=True):
    t = TRACKS[rk]
    album = ALBUMS.get(t["album"], {"title": "Album %s" % t["album"], "artist": "1001", "year": 2000})
    artist_i = int(album["artist"]) - 1001
    e = {
        "ratingKey": rk, "key": "/library/metadata/%s" % rk, "type": "track", "title": t["title"],
        "parentTitle": album["title"], "grandparentTitle": artist_title(artist_i),
        "parentRatingKey": int(t["album"]), "grandparentRatingKey": album["artist"],
        "index": t["index"], "parentIndex": 1, "duration": int(round(t.get("duration_s", 3) * 1000)),
        "librarySectionID": 1,
        "thumb": "/library/metadata/%s/thumb/1" % rk, "thumbBlurHash": "TRK",
        "parentThumb": "/library/metadata/%s/thumb/1" % t["album"], "parentThumbBlurHash": "ALB",
        "viewCount": "4", "addedAt": 1700000000, "userRating": 8.0,
        "musicAnalysisVersion": "1",
    }
    if "originalTitle" in t:
        e["originalTitle"] = t["originalTitle"]
    if full:
        codec = t["codec"]
        container = t.get("container", codec)
        stream = {"streamType": "2", "id": 8000 + int(rk) - 3000, "codec": codec, "bitDepth": 16,
                  "samplingRate": t.get("rate", 44100), "albumPeak": 0.5, "peak": 0.25}
        for key in ("loudness", "startRamp", "endRamp"):
            if key in t:
                stream[key] = t[key]
        e["Media"] = [{
            "audioCodec": codec, "container": container, "bitrate": t.get("bitrate", 900 if codec == "flac" else 128),
            "audioChannels": 2,
            "Part": [{
                "key": "/library/parts/%s/file.%s" % (rk, container), "container": container,
                "Stream": lyric_stream_entries(rk) + [stream],
            }],
        }]
    return e


def lyric_streams(rk):
    """(id, desc) of each lyric stream of a track, in order."""
    descs = TRACKS[rk].get("lyrics")
    if descs is None:
        descs = [{}]
    base = 6000 + int(rk)
    return [(base if j == 0 else base * 10 + j, desc) for j, desc in enumerate(descs)]


def lyric_stream_entries(rk):
    out = []
    for sid, desc in lyric_streams(rk):
        e = {"streamType": 4, "id": sid, "key": "/library/streams/%d" % sid,
             "codec": desc.get("format", "lrc")}
        if desc.get("format"):
            e["format"] = desc["format"]
        if "provider" in desc:
            e["provider"] = desc["provider"]
        if "timed" in desc:
            e["timed"] = "1" if desc["timed"] else "0"
        out.append(e)
    return out


def measured_levels(rk, count):
    """RMS dB of `count` equal stretches of the track's audio (mono, 8 kHz)."""
    fd, inpath = tempfile.mkstemp(prefix="plex-standin-lv-")
    with os.fdopen(fd, "wb") as f:
        f.write(media_bytes(rk))
    try:
        pcm = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", inpath,
                              "-ac", "1", "-ar", "8000", "-f", "s16le", "-"],
                             check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    finally:
        os.unlink(inpath)
    samples = [int.from_bytes(pcm[i:i + 2], "little", signed=True) for i in range(0, len(pcm) - 1, 2)]
    out = []
    n = len(samples)
    for i in range(count):
        part = samples[i * n // count:(i + 1) * n // count]
        power = sum(v * v for v in part) / len(part) if part else 0
        out.append(round(10 * math.log10(power / (32768.0 * 32768.0)), 2) if power > 0 else -160.0)
    return out


def album_entry(rk):
    a = ALBUMS[rk]
    return {"ratingKey": rk, "key": "/library/metadata/%s/children" % rk, "type": "album", "title": a["title"],
            "parentTitle": artist_title(int(a["artist"]) - 1001), "parentRatingKey": a["artist"], "year": a["year"],
            "thumb": "/library/metadata/%s/thumb/1" % rk, "thumbBlurHash": "ALB", "leafCount": 3,
            "librarySectionID": "1"}


def artist_entry(i, base=1001, section=1):
    rk = str(base + i)
    e = {"ratingKey": rk, "key": "/library/metadata/%s/children" % rk, "type": "artist",
         "title": artist_title(i), "childCount": 1, "librarySectionID": section}
    if i % 2 == 0:
        e["thumb"] = "/library/metadata/%s/thumb/1" % rk
    return e


def playlist_entry():
    return {"ratingKey": "4001", "key": "/playlists/4001/items", "type": "playlist", "title": "Mix Tape",
            "composite": "/playlists/4001/composite/1", "compositeBlurHash": "CMP", "leafCount": 3,
            "source": SERVICE_MACHINE_ID if False else ""}


def container(items, key="Metadata", **extra):
    mc = {"size": len(items), key: items}
    mc.update(extra)
    return {"MediaContainer": mc}


def page(ex, items, with_totals=True):
    start = ex.int_param("X-Plex-Container-Start", 0)
    size = ex.int_param("X-Plex-Container-Size", len(items))
    chunk = items[start:start + size]
    if with_totals:
        return container(chunk, offset=start, totalSize=len(items))
    mc = {"Metadata": chunk}
    return {"MediaContainer": mc}


def reply(ex, obj, status=200):
    ex.reply_json(status, obj)


# Routes ---------------------------------------------------------------------------

_root_gate = [None]   # a gate name: replies to "/" wait until the test opens it


def r_root(ex, m):
    if _root_gate[0]:
        ex.shaping["gate"] = _root_gate[0]
    reply(ex, {"MediaContainer": {"machineIdentifier": MACHINE_ID, "friendlyName": "Stand-in Server",
                                  "version": "1.40.0"}})


def r_sections(ex, m):
    reply(ex, container([
        {"key": "1", "type": "artist", "title": "Music"},
        {"key": 2, "type": "photo", "title": "Photos"},
        {"key": 3, "type": "artist", "title": "More Music"},
    ], key="Directory"))


def r_section_all(ex, m):
    section = m.group(1)
    t = ex.param("type", "8")
    if section == "3":
        items = [artist_entry(i, 5001, 3) for i in range(70)]
        reply(ex, page(ex, items, with_totals=False))
        return
    if section != "1":
        reply(ex, container([]))
        return
    if t == "8":
        items = [artist_entry(i) for i in range(SHAPE["artists"])]
        title = ex.param("title")
        if title is not None:
            names = title.split(",")
            items = [a for a in items if a["title"] in names]
    elif t == "9":
        items = [album_entry(k) for k in sorted(ALBUMS)]
    else:
        items = [track_entry(k) for k in sorted(TRACKS)]
    if ex.param("limit"):
        items = items[:int(ex.param("limit"))]
    reply(ex, page(ex, items))


def r_genres(ex, m):
    reply(ex, container([{"key": 501, "title": "Rock"}, {"key": "502", "title": "Jazz & Blues"}], key="Directory"))


def r_folder(ex, m):
    parent = ex.param("parent", "-1")
    if parent == "-1":
        items = [{"key": "/library/sections/%s/folder?parent=77" % m.group(1), "title": "Folder A"},
                 {"key": "/library/sections/%s/folder?parent=78" % m.group(1), "title": "Folder B"}]
    else:
        items = [track_entry("3001")]
    reply(ex, page(ex, items))


def r_first_char(ex, m):
    reply(ex, container([{"title": "#", "size": 3}, {"title": "A", "size": 10}, {"title": "B", "size": 4},
                         {"title": "C", "size": 20}], key="Directory"))


def r_top(ex, m):
    reply(ex, container([track_entry("3001"), track_entry("3002")]))


def r_metadata(ex, m):
    rk = m.group(1)
    if rk in TRACKS:
        entry = track_entry(rk)
    elif rk in ALBUMS:
        entry = album_entry(rk)
    elif rk.isdigit() and 1001 <= int(rk) < 1001 + SHAPE["artists"]:
        entry = artist_entry(int(rk) - 1001)
        if ex.param("includeStations") == "1" and rk == "1001":
            entry["Stations"] = {"Metadata": [{"key": "/library/metadata/1001/station/abc", "title": "Alphas Radio"}]}
        if ex.param("includeRelated") == "1":
            entry["PopularLeaves"] = {"Metadata": [track_entry("3001", False), track_entry("3002", False)]}
            entry["Related"] = {"Hub": [
                {"hubIdentifier": "artist.similar", "title": "Similar Artists", "type": "artist",
                 "key": "/library/metadata/1001/similar", "more": True, "Metadata": [artist_entry(1)]},
                {"hubIdentifier": "artist.empty", "title": "Nothing", "type": "album", "Metadata": []},
            ]}
    else:
        reply(ex, {"errors": [{"message": "not found"}]}, 404)
        return
    reply(ex, container([entry], librarySectionID=1))


def r_children(ex, m):
    rk = m.group(1)
    if rk in ALBUMS:
        items = [track_entry(k) for k in sorted(TRACKS) if TRACKS[k]["album"] == rk]
    else:
        items = [album_entry(k) for k in sorted(ALBUMS) if ALBUMS[k]["artist"] == rk]
    # Children lists carry no totals, like some server versions.
    start = ex.int_param("X-Plex-Container-Start", 0)
    size = ex.int_param("X-Plex-Container-Size", len(items))
    reply(ex, {"MediaContainer": {"Metadata": items[start:start + size]}})


def r_nearest(ex, m):
    reply(ex, container([track_entry("3002", False), track_entry("3003", False)]))


def r_thumb(ex, m):
    png = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                        "1f15c4890000000d49444154789c6360000002000100e221bc330000000049454e44ae426082")
    ex.reply(200, png, "image/png")


def r_hubs_section(ex, m):
    hubs = [
        {"hubIdentifier": "music.recent.added", "title": "Recently Added", "type": "album", "style": "shelf",
         "key": "/hubs/sections/1/recentlyAdded", "more": True, "Metadata": [album_entry("2001"), album_entry("2002")]},
        {"hubIdentifier": "music.empty", "title": "Empty", "type": "track", "Metadata": []},
        {"hubIdentifier": "music.absent", "title": "Absent", "type": "track"},
        {"hubIdentifier": "music.mixes", "title": "Mixes for You", "type": "mix", "style": "hero", "Metadata": [
            {"key": "/library/sections/1/all?mix=1", "type": "mix", "title": "Mix One",
             "Metadata": [{"title": "Alpha %d" % i} for i in range(10)] + [
                 {"centroid": True, "art": "/art/centroid", "artBlurHash": "CEN", "title": "Centre"}]},
        ]},
    ]
    extra = SHAPE["hubs"]
    if extra:
        for i in range(extra.get("extra", 0)):
            hubs.append({"hubIdentifier": "music.extra.%d" % i, "title": "Extra %d" % i, "type": "artist",
                         "key": "/hubs/sections/1/extra/%d" % i,
                         "Metadata": [artist_entry(j % SHAPE["artists"]) for j in range(extra.get("items", 1))]})
    reply(ex, {"MediaContainer": {"size": len(hubs), "Hub": hubs}})


def _shaped_search(counts):
    albums = sorted(ALBUMS)
    tracks = sorted(TRACKS)
    makers = {
        "artist": lambda j: artist_entry(j % SHAPE["artists"]),
        "album": lambda j: album_entry(albums[j % len(albums)]),
        "track": lambda j: track_entry(tracks[j % len(tracks)], False),
        "playlist": lambda j: playlist_entry(),
    }
    return [{"type": kind, "Metadata": [makers[kind](j) for j in range(counts.get(kind, 0))]}
            for kind in ("artist", "album", "track", "playlist") if counts.get(kind, 0) > 0]


def r_search(ex, m):
    q = ex.param("query", "")
    if SHAPE["search"] is not None:
        reply(ex, {"MediaContainer": {"query": q, "Hub": _shaped_search(SHAPE["search"])}})
        return
    hubs = [
        {"type": "artist", "Metadata": [artist_entry(0)]},
        {"type": "album", "Metadata": [album_entry("2001")]},
        {"type": "track", "Metadata": [track_entry("3001", False)]},
        {"type": "track", "Metadata": [track_entry("3002", False)]},
        {"type": "station", "Metadata": [{"title": "Station"}]},
        {"type": "playlist", "Metadata": [playlist_entry()]},
    ]
    reply(ex, {"MediaContainer": {"query": q, "Hub": hubs}})


def r_playlists(ex, m):
    reply(ex, page(ex, [playlist_entry()]))


def r_playlist_items(ex, m):
    reply(ex, page(ex, [track_entry(k, False) for k in ("3001", "3004", "3002")]))


def _keys_from_uri(uri):
    mm = re.search(r"/library/metadata/(\d+)", uri or "")
    if not mm:
        return sorted(TRACKS)
    rk = mm.group(1)
    if rk in TRACKS:
        return [rk]
    if rk in ALBUMS:
        return [k for k in sorted(TRACKS) if TRACKS[k]["album"] == rk]
    if rk == "4001":
        return ["3001", "3004", "3002"]
    return sorted(TRACKS)


def _queue_reply(ex, qid):
    q = _queues[qid]
    total = len(q["ids"])
    center = ex.param("center")
    if center is not None and center.isdigit() and int(center) in q["ids"]:
        q["selected"] = q["ids"].index(int(center))
    sel = min(q.get("selected", 0), max(total - 1, 0))
    if ex.param("X-Plex-Container-Start") is not None:
        first = max(0, ex.int_param("X-Plex-Container-Start", 0))
        end = min(total, first + max(0, ex.int_param("X-Plex-Container-Size", total)))
    else:
        window = max(0, ex.int_param("window", 25))
        first, end = max(0, sel - window), min(total, sel + window + 1)
    items = []
    for rk, iid in zip(q["items"][first:end], q["ids"][first:end]):
        e = track_entry(rk)
        e["playQueueItemID"] = iid
        items.append(e)
    reply(ex, {"MediaContainer": {"playQueueID": int(qid), "playQueueSelectedItemID": q["ids"][sel] if total else 0,
                                  "playQueueSelectedItemOffset": sel,
                                  "playQueueShuffled": q["shuffled"], "playQueueTotalCount": total,
                                  "size": len(items), "Metadata": items}})


def _new_ids(n):
    with _lock:
        ids = list(range(_next_item[0], _next_item[0] + n))
        _next_item[0] += n
    return ids


def r_pq_create(ex, m):
    if ex.param("playlistID"):
        keys = _keys_from_uri("/library/metadata/%s" % ex.param("playlistID"))
    else:
        keys = _keys_from_uri(ex.param("uri"))
    if ex.param("shuffle") == "1":
        keys = list(keys)
        random.shuffle(keys)
    with _lock:
        qid = str(_next_queue[0])
        _next_queue[0] += 1
    selected = 0
    start = re.search(r"/library/metadata/(\d+)$", ex.param("key") or "")
    if start and start.group(1) in keys:
        selected = keys.index(start.group(1))
    _queues[qid] = {"items": list(keys), "ids": _new_ids(len(keys)), "shuffled": ex.param("shuffle") == "1",
                    "selected": selected}
    _queue_reply(ex, qid)


def r_pq(ex, m):
    qid = m.group(1)
    if qid not in _queues:
        reply(ex, {"error": "no queue"}, 404)
        return
    if ex.method == "PUT" and ex.param("uri"):
        keys = _keys_from_uri(ex.param("uri"))
        q = _queues[qid]
        ids = _new_ids(len(keys))
        at = q.get("selected", 0) + 1 if ex.param("next") == "1" else len(q["items"])
        q["items"][at:at] = keys
        q["ids"][at:at] = ids
    _queue_reply(ex, qid)


def r_pq_move(ex, m):
    qid, iid = m.group(1), int(m.group(2))
    q = _queues.get(qid)
    if not q or iid not in q["ids"]:
        reply(ex, {"error": "no item"}, 404)
        return
    i = q["ids"].index(iid)
    rk = q["items"].pop(i)
    q["ids"].pop(i)
    after = ex.param("after")
    at = 0 if after is None else q["ids"].index(int(after)) + 1
    q["items"].insert(at, rk)
    q["ids"].insert(at, iid)
    _queue_reply(ex, qid)


def r_pq_shuffle(ex, m):
    qid, op = m.group(1), m.group(2)
    q = _queues.get(qid)
    if not q:
        reply(ex, {"error": "no queue"}, 404)
        return
    q["shuffled"] = op == "shuffle"
    _queue_reply(ex, qid)


def r_ok(ex, m):
    reply(ex, {"MediaContainer": {"size": 0}})


def r_levels(ex, m):
    rk = str(int(m.group(1)) - 5000)
    if rk not in TRACKS:
        ex.reply(404, "no such stream")
        return
    given = TRACKS[rk].get("levels")
    if given is not None:
        levels = [v if isinstance(v, dict) else {"v": v} for v in given]
    else:
        count = max(1, min(4096, ex.int_param("subsample", 128)))
        levels = [{"v": v} for v in measured_levels(rk, count)]
    reply(ex, {"MediaContainer": {"size": len(levels), "Level": levels}})


def r_lyric(ex, m):
    sid = int(m.group(1))
    for rk in list(TRACKS):
        for lid, desc in lyric_streams(rk):
            if lid != sid:
                continue
            status = desc.get("status", 200)
            if status != 200:
                ex.reply(status, "lyrics unavailable")
                return
            body = desc.get("body", DEFAULT_LYRICS)
            ctype = "application/json" if body.lstrip().startswith("{") else "text/plain"
            ex.reply(200, body, ctype)
            return
    ex.reply(404, "no such stream")


_RANGE = re.compile(r"^bytes=(\d+)-(\d*)$")


def serve_bytes(ex, data, ctype):
    headers = [("Content-Type", ctype), ("Accept-Ranges", "bytes")]
    start, end, status = 0, len(data) - 1, 200
    rng = ex.headers.get("Range")
    if rng:
        rm = _RANGE.match(rng.strip())
        if rm:
            start = int(rm.group(1))
            end = min(int(rm.group(2)) if rm.group(2) else len(data) - 1, len(data) - 1)
            if start >= len(data) or start > end:
                ex.reply(416, "range not satisfiable", headers=[("Content-Range", "bytes */%d" % len(data))])
                return
            status = 206
            headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, len(data))))
    body = data[start:end + 1]
    ex.start(status, headers, length=len(body))
    if ex.method != "HEAD":
        ex.write(body)


def r_part(ex, m):
    rk = m.group(1)
    if rk not in TRACKS:
        ex.reply(404, "no such part")
        return
    types = {"flac": "audio/flac", "mp3": "audio/mpeg", "mp4": "audio/mp4"}
    serve_bytes(ex, media_bytes(rk), types.get(TRACKS[rk].get("container", TRACKS[rk]["codec"]), "audio/mpeg"))


def r_transcode_start(ex, m):
    path = ex.param("path", "")
    mm = re.match(r"^/library/metadata/(\d+)$", path)
    if not mm or mm.group(1) not in TRACKS:
        ex.reply(400, "bad path")
        return
    if not ex.param("session"):
        ex.reply(400, "no session")
        return
    data = opus_bytes(mm.group(1), max(6, ex.int_param("musicBitrate", 128)))
    ex.start(200, [("Content-Type", "audio/ogg")], chunked=True)
    for i in range(0, len(data), 16384):
        ex.write(data[i:i + 16384])
    ex.finish()


def _control_library(body, m):
    try:
        update = json.loads(body or b"{}")
    except ValueError:
        return 400, {"error": "bad json"}
    with _lock:
        if update.get("replace"):
            TRACKS.clear()
            _media.clear()
            _opus.clear()
        for rk, t in update.get("tracks", {}).items():
            TRACKS[str(rk)] = t
        for rk, a in update.get("albums", {}).items():
            ALBUMS[str(rk)] = a
        for key in SHAPE:
            if key in update:
                SHAPE[key] = update[key]
    return 200, {"tracks": len(TRACKS)}


def _control_root(body, m):
    try:
        update = json.loads(body or b"{}")
    except ValueError:
        return 400, {"error": "bad json"}
    _root_gate[0] = update.get("gate") or None
    return 200, {}


def register(standin):
    standin.control_route("POST", r"^/plex/library$", _control_library)
    standin.control_route("POST", r"^/plex/root$", _control_root)
    standin.route("GET", r"^/$", r_root)
    standin.route("GET", r"^/library/sections$", r_sections)
    standin.route("GET", r"^/library/sections/([^/]+)/all$", r_section_all)
    standin.route("GET", r"^/library/sections/([^/]+)/genre$", r_genres)
    standin.route("GET", r"^/library/sections/([^/]+)/folder$", r_folder)
    standin.route("GET", r"^/library/sections/([^/]+)/firstCharacter$", r_first_char)
    standin.route("GET", r"^/library/all/top$", r_top)
    standin.route("GET", r"^/library/metadata/([^/]+)$", r_metadata)
    standin.route("GET", r"^/library/metadata/([^/]+)/children$", r_children)
    standin.route("GET", r"^/library/metadata/([^/]+)/nearest$", r_nearest)
    standin.route("GET", r"^/library/metadata/([^/]+)/thumb/\d+$", r_thumb)
    standin.route("GET", r"^/hubs/sections/([^/]+)$", r_hubs_section)
    standin.route("GET", r"^/hubs/search$", r_search)
    standin.route("GET", r"^/playlists$", r_playlists)
    standin.route("GET", r"^/playlists/([^/]+)/items$", r_playlist_items)
    standin.route("POST", r"^/playQueues$", r_pq_create)
    standin.route(None, r"^/playQueues/(\d+)$", r_pq)
    standin.route("PUT", r"^/playQueues/(\d+)/items/(\d+)/move$", r_pq_move)
    standin.route("PUT", r"^/playQueues/(\d+)/(shuffle|unshuffle)$", r_pq_shuffle)
    standin.route("GET", r"^/:/timeline$", r_ok)
    standin.route("PUT", r"^/:/rate$", r_ok)
    standin.route("GET", r"^/library/streams/(\d+)/levels$", r_levels)
    standin.route("GET", r"^/library/streams/(\d+)$", r_lyric)
    standin.route("GET", r"^/library/parts/(\d+)/file\.\w+$", r_part)
    standin.route("HEAD", r"^/library/parts/(\d+)/file\.\w+$", r_part)
    standin.route("GET", r"^/audio/:/transcode/universal/start$", r_transcode_start)
    standin.route("GET", r"^/audio/:/transcode/universal/stop$", r_ok)
