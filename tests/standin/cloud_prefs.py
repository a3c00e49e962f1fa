"""Stand-in module: the cloud preference service (one JSON value per key).

Load with `standin.py --module tests/standin/cloud_prefs.py` (usually with --tls-cert and
--tls-key: the player only talks to this service over https).

Service routes (on every service port):
  PUT /prefs/<key>   stores the body {"updated_at": <int>, "value": <any>} under the key
                     (percent-decoded); 400 for a body that is not such an object,
                     401 when X-Plex-Token is not the configured token
  GET /prefs/<key>   {"updated_at", "value"} as stored; 404 for an unknown key, 401 as above

Control routes (control port):
  POST /cloud/prefs  merges a JSON object into the settings: token (the accepted token),
                     status (answer every service request with this status, null: normal),
                     redirect_to (answer with a 302 to this base and the request's path),
                     prefs (an object key -> stored reply body, replacing the store),
                     put_reply (the JSON body a stored PUT answers with, null: {"ok": true});
                     {"reset": true} first restores the defaults
  GET  /cloud/prefs  the settings and the store
"""

import json
import threading
from urllib.parse import unquote

_lock = threading.Lock()
_DEFAULTS = {"token": "cloud-token-1", "status": None, "redirect_to": None, "put_reply": None}
_settings = dict(_DEFAULTS)
_prefs = {}


def _authorised(ex):
    with _lock:
        token = _settings["token"]
    return ex.headers.get("X-Plex-Token") == token


def _forced(ex):
    with _lock:
        status = _settings["status"]
        redirect = _settings["redirect_to"]
    if redirect:
        ex.reply(302, "moved", headers=[("Location", redirect + ex.path)])
        return True
    if status is None:
        return False
    ex.reply_json(int(status), {"error": "forced"})
    return True


def _put(ex, m):
    if _forced(ex):
        return
    if not _authorised(ex):
        ex.reply_json(401, {"error": "unauthorised"})
        return
    try:
        body = json.loads(ex.body or b"")
    except ValueError:
        body = None
    if not isinstance(body, dict) or not isinstance(body.get("updated_at"), int) or "value" not in body:
        ex.reply_json(400, {"error": "bad body"})
        return
    with _lock:
        _prefs[unquote(m.group(1))] = {"updated_at": body["updated_at"], "value": body["value"]}
        reply = _settings["put_reply"]
    ex.reply_json(200, {"ok": True} if reply is None else reply)


def _get(ex, m):
    if _forced(ex):
        return
    if not _authorised(ex):
        ex.reply_json(401, {"error": "unauthorised"})
        return
    with _lock:
        stored = _prefs.get(unquote(m.group(1)))
    if stored is None:
        ex.reply_json(404, {"error": "not found"})
        return
    ex.reply_json(200, stored)


def _control_set(body, m):
    global _settings, _prefs
    try:
        req = json.loads(body or b"{}")
    except ValueError:
        return 400, {"error": "bad json"}
    with _lock:
        if req.get("reset"):
            _settings = dict(_DEFAULTS)
            _prefs = {}
        for k in ("token", "status", "redirect_to", "put_reply"):
            if k in req:
                _settings[k] = req[k]
        if "prefs" in req:
            _prefs = dict(req["prefs"])
    return 200, {}


def _control_get(body, m):
    with _lock:
        return 200, {"settings": dict(_settings), "prefs": dict(_prefs)}


def register(standin):
    standin.route("PUT", r"^/prefs/([^/]+)$", _put)
    standin.route("GET", r"^/prefs/([^/]+)$", _get)
    standin.control_route("POST", r"^/cloud/prefs$", _control_set)
    standin.control_route("GET", r"^/cloud/prefs$", _control_get)
