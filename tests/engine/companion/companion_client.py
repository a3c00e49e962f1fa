"""A Plex controller's side of the companion's tests (standard library only).

fetch PORT METHOD PATH: one request; prints a JSON object with status, headers (in order)
and body.
subscribe PORT CLIENT COMMAND [FROM]: listens on a free port (of the loopback address FROM,
default 127.0.0.1), subscribes with it from that address, prints "subscribed", then prints the
first POST it receives as JSON (path, headers, body).
polls PORT COUNT: holds COUNT long-polls at once (commandID 1..COUNT), prints "held", then
checks that each is answered with its own commandID and prints "answered N".
drop PORT: sends one long-poll and closes the connection without reading.
streams PORT PATH COUNT FIRST STOP: opens COUNT event streams on PATH and reads each one's
chunked body as server-sent events. With COUNT 1 every event is printed as a JSON line
{"event", "data"} as it arrives; otherwise "open" is printed once every stream has its FIRST
messages, and at the end one JSON summary: status lines, the non-ping events of the first
stream (data beyond 2,000 characters cut), whether every stream saw the same ones, and the
fewest pings any stream saw. Ends
when every stream has seen an event whose data contains STOP.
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


class Stream:
    def __init__(self, port, path):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % path).encode())
        self.sock.setblocking(False)
        self.raw = bytearray()
        self.head = None
        self.text = ""
        self.events = []
        self.pings = 0
        self.stopped = False

    def feed(self, piece):
        self.raw.extend(piece)
        if self.head is None:
            end = self.raw.find(b"\r\n\r\n")
            if end < 0:
                return []
            self.head = self.raw[:end].decode()
            del self.raw[:end + 4]
        fresh = []
        while True:
            line_end = self.raw.find(b"\r\n")
            if line_end < 0:
                break
            size = int(self.raw[:line_end], 16)
            if len(self.raw) < line_end + 2 + size + 2:
                break
            chunk = self.raw[line_end + 2:line_end + 2 + size].decode()
            del self.raw[:line_end + 2 + size + 2]
            # The server writes each message as one chunk.
            if not chunk.endswith("\n\n") or chunk.count("\n\n") != 1:
                raise SystemExit("message split or merged: %r" % chunk[:200])
            self.text += chunk
            while "\n\n" in self.text:
                block, self.text = self.text.split("\n\n", 1)
                lines = block.split("\n")
                event = lines[0][len("event: "):]
                data = lines[1][len("data: "):]
                if event == "ping":
                    self.pings += 1
                else:
                    self.events.append((event, data))
                fresh.append((event, data))
        return fresh


def streams(port, path, count, first, stop):
    selector = selectors.DefaultSelector()
    all_streams = []
    for _ in range(count):
        st = Stream(port, path)
        selector.register(st.sock, selectors.EVENT_READ, st)
        all_streams.append(st)
    announced = False
    running = count
    while running:
        events = selector.select(timeout=60)
        if not events:
            raise SystemExit("streams stalled")
        for key, _ in events:
            st = key.data
            try:
                piece = st.sock.recv(1 << 16)
            except BlockingIOError:
                continue
            if not piece:
                raise SystemExit("a stream was closed")
            for event, data in st.feed(piece):
                # Nothing after the stop: the caller may already have closed the pipe.
                if count == 1 and not st.stopped:
                    print(json.dumps({"event": event, "data": data}), flush=True)
                if stop in data and not st.stopped:
                    st.stopped = True
                    running -= 1
                    selector.unregister(st.sock)
        if count > 1 and not announced and all(len(x.events) >= first for x in all_streams):
            announced = True
            print("open", flush=True)
    if count > 1:
        print(json.dumps({
            "status": sorted(set(x.head.split("\r\n")[0] for x in all_streams)),
            "events": [(e, d if len(d) <= 2000 else d[:2000] + "...")
                       for e, d in all_streams[0].events],
            "same": all(x.events == all_streams[0].events for x in all_streams),
            "minPings": min(x.pings for x in all_streams)}))


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "fetch":
        fetch(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif mode == "subscribe":
        subscribe(int(sys.argv[2]), sys.argv[3], sys.argv[4], *sys.argv[5:6])
    elif mode == "polls":
        polls(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "streams":
        streams(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6])
    elif mode == "drop":
        drop(int(sys.argv[2]))
