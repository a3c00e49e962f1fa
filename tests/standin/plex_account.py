"""Stand-in module: the Plex account service and a media server's identity and probe routes.

Load with `standin.py --module tests/standin/plex_account.py`.

Account service routes (on every service port):
  POST /api/v2/pins?strong=<bool>   a new PIN {"id", "code", "expiresIn"}
  GET  /api/v2/pins/<id>            {"id", "code", "authToken"}: null until the PIN has been
                                    checked "token_after_checks" times, then "token"
  GET  /api/v2/user                 the user, for X-Plex-Token equal to "token"; else 401
  GET  /api/v2/resources            the account's resource list ("resources")
  GET  /cloud/api/v2/resources      the second (cloud preference service) list ("cloud_resources")
  PUT  /devices/<id>                a player's registration of its addresses: 200 for
                                    X-Plex-Token equal to "token", else 401
Media server routes, answered per port with the identity given to that port:
  GET  /            and /identity   {"MediaContainer": {"machineIdentifier", "friendlyName"}}
  GET  /resources                   the same, for player probes

Control routes (control port):
  POST /plex/account   merges a JSON object into the account settings: pin_id, code,
                       expires_in (null: member left out), token, token_after_checks,
                       check_reply (a raw body for every PIN check), user (an object),
                       resources, resources_status, cloud_resources, cloud_status;
                       {"reset": true} first restores the defaults. Also clears PIN checks.
  GET  /plex/account   the settings and the PIN check counts
  POST /plex/listen    {"mode": "working"|"silent"|"refused", "machineIdentifier",
                        "delay_ms", "name", "gate"} opens one more loopback port and returns
                       {"port"}: working ports serve every route with that identity
                       (after the delay, and once the named gate is open),
                       silent ports accept connections and never answer, refused ports
                       are closed.
  POST /plex/port      {"port", ...} changes the identity or delay of a working port
"""

import json
import socket
import threading

_lock = threading.Lock()
_DEFAULTS = {
    "pin_id": 5000000001,          # above 2^32, so a 32-bit reader shows
    "code": "ABCD",
    "expires_in": 1800,
    "token": "acct-token-123",
    "token_after_checks": 3,
    "check_reply": None,
    "user": {"username": "listener", "email": "listener@example.com",
             "thumb": "https://example.com/avatar.png"},
    "resources": [],
    "resources_status": 200,
    "cloud_resources": None,
    "cloud_status": 200,
}
_account = dict(_DEFAULTS)
_checks = {}                        # PIN id text -> checks so far
_ports = {}                         # port -> {"machineIdentifier", "delay_ms", "name"}
_keep = []                          # listeners and silent sockets, kept open


def _settings():
    with _lock:
        return dict(_account)


def _pin_create(ex, m):
    a = _settings()
    reply = {"id": a["pin_id"], "code": a["code"]}
    if a["expires_in"] is not None:
        reply["expiresIn"] = a["expires_in"]
    ex.reply_json(201, reply)


def _pin_check(ex, m):
    pin = m.group(1)
    with _lock:
        _checks[pin] = _checks.get(pin, 0) + 1
        count = _checks[pin]
    a = _settings()
    if a["check_reply"] is not None:
        ex.reply(200, a["check_reply"], "application/json")
        return
    token = a["token"] if count >= a["token_after_checks"] else None
    ex.reply_json(200, {"id": int(pin) if pin.isdigit() else pin, "code": a["code"], "authToken": token})


def _user(ex, m):
    a = _settings()
    if ex.headers.get("X-Plex-Token") != a["token"]:
        ex.reply_json(401, {"error": "invalid token"})
        return
    ex.reply_json(200, a["user"])


def _resources(key, status_key):
    def handler(ex, m):
        a = _settings()
        status = a[status_key]
        if status != 200:
            ex.reply(status, "status %d" % status)
            return
        body = a[key]
        ex.reply(200, body if isinstance(body, str) else json.dumps(body if body is not None else []),
                 "application/json")
    return handler


def _register_device(ex, m):
    if ex.headers.get("X-Plex-Token") != _settings()["token"]:
        ex.reply_json(401, {"error": "invalid token"})
        return
    ex.reply_json(200, {"id": m.group(1)})


def _identity(ex, m):
    port = ex.handler.server.server_address[1]
    with _lock:
        ident = dict(_ports.get(port, {}))
    if ident.get("delay_ms"):
        ex.shaping["stall_ms"] = ident["delay_ms"]
    if ident.get("gate"):
        ex.shaping["gate"] = ident["gate"]
    ex.reply_json(200, {"MediaContainer": {
        "machineIdentifier": ident.get("machineIdentifier", ""),
        "friendlyName": ident.get("name", ""),
    }})


def _control_account(body, m):
    try:
        update = json.loads(body or b"{}")
    except ValueError:
        return 400, {"error": "bad json"}
    with _lock:
        if update.pop("reset", False):
            _account.clear()
            _account.update(_DEFAULTS)
        _account.update(update)
        _checks.clear()
    return 200, {}


def _control_account_get(body, m):
    with _lock:
        return 200, {"account": dict(_account), "checks": dict(_checks)}


def _control_listen(standin):
    def handler(body, m):
        try:
            req = json.loads(body or b"{}")
        except ValueError:
            return 400, {"error": "bad json"}
        mode = req.get("mode", "working")
        if mode == "refused":
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            s.close()
            return 200, {"port": port}
        if mode == "silent":
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            s.listen(128)
            with _lock:
                _keep.append(s)
            return 200, {"port": s.getsockname()[1]}
        server = standin.listen(0)
        port = server.server_address[1]
        with _lock:
            _keep.append(server)
            _ports[port] = {k: req[k] for k in ("machineIdentifier", "delay_ms", "name", "gate") if k in req}
        return 200, {"port": port}
    return handler


def _control_port(body, m):
    try:
        req = json.loads(body or b"{}")
    except ValueError:
        return 400, {"error": "bad json"}
    with _lock:
        entry = _ports.setdefault(int(req.get("port", 0)), {})
        entry.update({k: v for k, v in req.items() if k != "port"})
    return 200, {}


def register(standin):
    standin.route("POST", r"^/api/v2/pins$", _pin_create)
    standin.route("GET", r"^/api/v2/pins/([^/]+)$", _pin_check)
    standin.route("GET", r"^/api/v2/user$", _user)
    standin.route("GET", r"^/api/v2/resources$", _resources("resources", "resources_status"))
    standin.route("GET", r"^/cloud/api/v2/resources$", _resources("cloud_resources", "cloud_status"))
    standin.route("GET", r"^/(identity|resources)?$", _identity)
    standin.route("PUT", r"^/devices/([^/]+)$", _register_device)
    standin.control_route("POST", r"^/plex/account$", _control_account)
    standin.control_route("GET", r"^/plex/account$", _control_account_get)
    standin.control_route("POST", r"^/plex/listen$", _control_listen(standin))
    standin.control_route("POST", r"^/plex/port$", _control_port)
