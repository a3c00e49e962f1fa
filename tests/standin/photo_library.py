"""Stand-in module: a server's photo transcoder over pictures a test hands in.

Load with `standin.py --module tests/standin/photo_library.py`. Not to be loaded together
with osd_media.py, which answers the same transcoder route with one fixed picture.

Service routes:
  GET /photo/:/transcode?url=<path>&...   the picture stored for <path> (any width; the
                                          query is in the request log), 404 when none;
                                          401 with an HTML page when X-Plex-Token is not
                                          the configured token
  GET /art/<name>                         the picture stored for "/art/<name>", without a
                                          token check (art at an absolute URL)

Control routes (control port):
  POST /photos   merges a JSON object into the settings: token (the accepted token),
                 pictures (an object path -> {"base64": bytes, "type": mime, "status":
                 code}, merged into the store; a status other than 200 answers that status
                 with a small HTML body); {"reset": true} first restores the defaults
"""

import base64
import json
import threading

_lock = threading.Lock()
_DEFAULT_TOKEN = "photo-token-1"
_token = _DEFAULT_TOKEN
_pictures = {}


def _serve(ex, path):
    with _lock:
        picture = _pictures.get(path)
    if picture is None:
        ex.reply(404, "<html><body>not found</body></html>", "text/html")
        return
    status = int(picture.get("status", 200))
    if status != 200:
        ex.reply(status, "<html><body>status %d</body></html>" % status, "text/html")
        return
    ex.reply(200, base64.b64decode(picture.get("base64", "")), picture.get("type", "image/png"))


def _transcode(ex, m):
    with _lock:
        token = _token
    if ex.param("X-Plex-Token") != token:
        ex.reply(401, "<html><head><title>Unauthorized</title></head><body>401</body></html>",
                 "text/html")
        return
    _serve(ex, ex.param("url", ""))


def _art(ex, m):
    _serve(ex, "/art/" + m.group(1))


def _control(body, m):
    global _token, _pictures
    try:
        req = json.loads(body or b"{}")
    except ValueError:
        return 400, {"error": "bad json"}
    with _lock:
        if req.get("reset"):
            _token = _DEFAULT_TOKEN
            _pictures = {}
        if "token" in req:
            _token = req["token"]
        _pictures.update(req.get("pictures", {}))
    return 200, {}


def register(standin):
    standin.route("GET", r"^/photo/:/transcode$", _transcode)
    standin.route("GET", r"^/art/([\w.-]+)$", _art)
    standin.control_route("POST", r"^/photos$", _control)
