"""A foreign HTTP client for the web layer's tests (standard library only).

stream PORT PATH: reads a chunked event stream in reads of 1 to 7 bytes, checks that every
chunk holds whole event lines, and prints "events N" once the "end" event arrived.
keepalive PORT: sends 50 requests over http.client and prints on how many connections.
"""
import http.client
import random
import socket
import sys


def read_exact(sock, buffer, n):
    while len(buffer) < n:
        piece = sock.recv(random.randint(1, 7))
        if not piece:
            raise SystemExit("connection closed early")
        buffer.extend(piece)


def read_line(sock, buffer):
    while b"\r\n" not in buffer:
        piece = sock.recv(random.randint(1, 7))
        if not piece:
            raise SystemExit("connection closed early")
        buffer.extend(piece)
    at = buffer.index(b"\r\n")
    line = bytes(buffer[:at])
    del buffer[: at + 2]
    return line


def stream(port, path):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
    buffer = bytearray()
    head = []
    while True:
        line = read_line(sock, buffer)
        if not line:
            break
        head.append(line.decode())
    if not head[0].startswith("HTTP/1.1 200"):
        raise SystemExit(f"status {head[0]}")
    if "Transfer-Encoding: chunked" not in head:
        raise SystemExit(f"not chunked: {head}")
    events = 0
    expected = 0
    while True:
        size = int(read_line(sock, buffer), 16)
        if size == 0:
            raise SystemExit("stream ended")
        read_exact(sock, buffer, size + 2)
        chunk = bytes(buffer[:size]).decode()
        del buffer[: size + 2]
        if not chunk.endswith("\n\n"):
            raise SystemExit(f"chunk cut: {chunk[:60]!r}")
        lines = chunk[:-2].split("\n")
        if len(lines) != 2 or not lines[0].startswith("event: ") or not lines[1].startswith(
                "data: {"):
            raise SystemExit(f"lines cut: {chunk[:60]!r}")
        events += 1
        if lines[0] == "event: end":
            break
        if f'"n":{expected}' not in lines[1]:
            raise SystemExit(f"out of order: wanted {expected}: {lines[1][:40]}")
        expected += 1
    print(f"events {events}")


def keepalive(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    sockets = set()
    for i in range(50):
        connection.request("GET", f"/n?{i}")
        response = connection.getresponse()
        body = response.read().decode()
        if response.status != 200 or body != str(i):
            raise SystemExit(f"request {i}: {response.status} {body!r}")
        sockets.add(id(connection.sock))
    print(f"keepalive 50 on {len(sockets)} connection")


if __name__ == "__main__":
    if sys.argv[1] == "stream":
        stream(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "keepalive":
        keepalive(int(sys.argv[2]))
