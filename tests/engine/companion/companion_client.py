"""A Plex controller's side of the companion's tests (standard library only).

fetch PORT METHOD PATH: one request; prints a JSON object with status, headers (in order)
and body.
subscribe PORT CLIENT COMMAND [FROM]: listens on a free port (of the loopback address FROM,
default 127.0.0.1), subscribes with it from that address, prints "subscribed", then prints the
first POST it receives as JSON (path, headers, body).
polls PORT COUNT: holds COUNT long-polls at once (commandID 1..COUNT), prints "held", then
checks that each is answered with its own commandID and prints "answered N".
drop PORT: sends one long-poll and closes the connection without reading.
"""
import http.client
import http.server
import json
import selectors
import socket
import sys
import threading


def fetch(port, method, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request(method, path)
    reply = conn.getresponse()
    body = reply.read().decode()
    print(json.dumps({"status": reply.status, "headers": reply.getheaders(), "body": body}))


def subscribe(port, client, command, source="127.0.0.1"):
    received = {}
    done = threading.Event()

    class Listener(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            received.update(path=self.path, headers=list(self.headers.items()),
                            body=self.rfile.read(length).decode())
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            done.set()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer((source, 0), Listener)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=(source, 0))
    conn.request("GET", "/player/timeline/subscribe?port=%d&commandID=%s&X-Plex-Client-Identifier=%s"
                 % (server.server_address[1], command, client))
    reply = conn.getresponse()
    reply.read()
    if reply.status != 200:
        raise SystemExit("subscribe status %d" % reply.status)
    print("subscribed", flush=True)
    if not done.wait(60):
        raise SystemExit("no push arrived")
    print(json.dumps(received))


def polls(port, count):
    selector = selectors.DefaultSelector()
    socks = []
    for i in range(1, count + 1):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.sendall(("GET /player/timeline/poll?wait=1&commandID=%d HTTP/1.1\r\nHost: x\r\n\r\n" % i)
                  .encode())
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, (i, bytearray()))
        socks.append(s)
    print("held", flush=True)
    answered = 0
    pending = count
    while pending:
        events = selector.select(timeout=60)
        if not events:
            raise SystemExit("%d polls unanswered" % pending)
        for key, _ in events:
            i, buffer = key.data
            piece = key.fileobj.recv(65536)
            if piece:
                buffer.extend(piece)
            text = buffer.decode(errors="replace")
            if "</MediaContainer>\n" in text or not piece:
                selector.unregister(key.fileobj)
                pending -= 1
                if ('commandID="%d"' % i) in text and text.startswith("HTTP/1.1 200"):
                    answered += 1
                else:
                    print("bad answer for %d: %r" % (i, text[:200]))
    print("answered %d" % answered)


def drop(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET /player/timeline/poll?wait=1 HTTP/1.1\r\nHost: x\r\n\r\n")
    s.close()
    print("dropped")


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "fetch":
        fetch(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif mode == "subscribe":
        subscribe(int(sys.argv[2]), sys.argv[3], sys.argv[4], *sys.argv[5:6])
    elif mode == "polls":
        polls(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "drop":
        drop(int(sys.argv[2]))
