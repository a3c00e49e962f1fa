"""Stand-in module: a transactional e-mail web API (the player's debug-log upload).

Load with `standin.py --module tests/standin/mail_api.py`.

Service route:
  POST /v1/email   a JSON message {"from", "to", "subject", "html", "attachments": [{"filename",
                   "content"}]}: with "Authorization: Bearer <key>" for the configured key and a
                   JSON object body it is kept and answered with the configured status and body
                   (200 and {"id": "<n>"} unless told otherwise); a wrong or missing key gets
                   401 {"message": "invalid key"}; a body that is not JSON 400.
Control routes (control port):
  POST /mail/config    merges {"key", "status", "body" (a raw text, or null for the default),
                       "binary_body" (hex bytes sent as the body)} into the settings;
                       {"reset": true} first restores the defaults and forgets the messages.
  POST /mail/messages  the messages kept so far, each with its "authorization" header.
"""

import json
import threading

_lock = threading.Lock()
_DEFAULTS = {"key": "mail-key-1", "status": 200, "body": None, "binary_body": None}
_settings = dict(_DEFAULTS)
_messages = []


def _send(ex, m):
    with _lock:
        settings = dict(_settings)
    auth = ex.headers.get("Authorization", "")
    if auth != "Bearer " + settings["key"]:
        ex.reply_json(401, {"message": "invalid key"})
        return
    try:
        message = json.loads(ex.body or b"")
    except ValueError:
        ex.reply_json(400, {"message": "not json"})
        return
    if not isinstance(message, dict):
        ex.reply_json(400, {"message": "not an object"})
        return
    with _lock:
        _messages.append({"authorization": auth, "message": message})
        count = len(_messages)
    if settings["binary_body"] is not None:
        ex.reply(settings["status"], bytes.fromhex(settings["binary_body"]), "application/octet-stream")
    elif settings["body"] is not None:
        ex.reply(settings["status"], settings["body"], "text/plain")
    else:
        ex.reply_json(settings["status"], {"id": str(count)})


def _control_config(body, m):
    try:
        update = json.loads(body or b"{}")
    except ValueError:
        return 400, {"error": "bad json"}
    with _lock:
        if update.pop("reset", False):
            _settings.clear()
            _settings.update(_DEFAULTS)
            del _messages[:]
        _settings.update(update)
    return 200, {}


def _control_messages(body, m):
    with _lock:
        return 200, list(_messages)


def register(standin):
    standin.route("POST", r"^/v1/email$", _send)
    standin.control_route("POST", r"^/mail/config$", _control_config)
    standin.control_route("POST", r"^/mail/messages$", _control_messages)
