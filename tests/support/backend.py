#!/usr/bin/env python3
# HTTP/1.1 backend for the proxy's end-to-end tests, serving the same handler on every port given.
#
# Usage: backend.py PORT [PORT...]   (binds 127.0.0.1 only; port 0 lets the system pick one)
#
# Once every port is bound it prints "port <port>" for each, in the order given, so that a test
# that asked for port 0 learns which port it got.
#
# Every response carries "X-Backend-Port: <port>" so a test can tell which backend answered.
#   GET  /close?size=N     N bytes of "x" without Content-Length, delimited by closing the connection
#   POST /upload           reads the body (Content-Length or chunked) and answers its sha256 in hex
#   POST .../echo          the request head exactly as received, then the body's sha256 in hex
#   POST /trailers         the body's sha256 in hex, then a chunked body's trailer section as received
#   POST /drop?after=N     reads N body bytes, then closes without answering (unread bytes: reset)
#   GET  /bytes?size=N&seed=S  N pseudo-random bytes of seed S, with Content-Length
#   GET  /chunked?size=N&seed=S  the same bytes in chunks of at most 8000, with a trailer field
#                          (and &pad=P: a second one, X-Pad, of P bytes)
#   GET  /die?size=N       announces 2N bytes, sends N, then closes
#   any other GET          echo: the request head exactly as received, as the body
import hashlib
import http.server
import random
import socket
import sys
import threading
import urllib.parse


class RecordingReader:
    """Wraps the request stream and keeps the bytes that readline() returned, so the echo shows
    the head byte for byte (request line, header lines and the blank line)."""

    def __init__(self, raw):
        self.raw = raw
        self.recorded = bytearray()

    def readline(self, *args):
        line = self.raw.readline(*args)
        self.recorded += line
        return line

    def read(self, *args):
        return self.raw.read(*args)

    def __getattr__(self, name):
        return getattr(self.raw, name)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.rfile = RecordingReader(self.rfile)

    def handle_one_request(self):
        self.rfile.recorded = bytearray()
        super().handle_one_request()

    def log_message(self, *args):
        pass

    def query(self):
        parsed = urllib.parse.urlsplit(self.path)
        return parsed.path, dict(urllib.parse.parse_qsl(parsed.query))

    def answer(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("X-Backend-Port", str(self.server.server_address[1]))
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def sized(self, args):
        return random.Random(args.get("seed", "0")).randbytes(int(args.get("size", "0")))

    def send_chunked(self, body, pad=0):
        self.send_response(200)
        self.send_header("X-Backend-Port", str(self.server.server_address[1]))
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for at in range(0, len(body), 8000):
            piece = body[at:at + 8000]
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        padding = b"X-Pad: " + b"p" * pad + b"\r\n" if pad else b""
        self.wfile.write(b"0\r\nX-Digest: " + hashlib.sha256(body).hexdigest().encode() + b"\r\n" + padding + b"\r\n")

    def send_broken(self, size):
        self.send_response(200)
        self.send_header("Content-Length", str(2 * size))
        self.end_headers()
        self.wfile.write(b"y" * size)
        self.wfile.flush()
        self.close_connection = True

    def do_GET(self):
        path, args = self.query()
        if path == "/bytes":
            self.answer(200, self.sized(args))
            return
        if path == "/chunked":
            self.send_chunked(self.sized(args), int(args.get("pad", "0")))
            return
        if path == "/die":
            self.send_broken(int(args.get("size", "0")))
            return
        if path == "/close":
            size = int(args.get("size", "0"))
            self.send_response(200)
            self.send_header("X-Backend-Port", str(self.server.server_address[1]))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"x" * size)
            self.close_connection = True
            return
        self.answer(200, bytes(self.rfile.recorded), [("Content-Type", "application/octet-stream")])

    def do_POST(self):
        path, args = self.query()
        length = int(self.headers.get("Content-Length", "0"))
        if path == "/drop":
            left = min(int(args.get("after", "0")), length)
            while left > 0:
                chunk = self.rfile.read(min(left, 65536))
                if not chunk:
                    break
                left -= len(chunk)
            self.close_connection = True
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            return
        head = bytes(self.rfile.recorded)
        digest = hashlib.sha256()
        trailers = b""
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            trailers = self.read_chunked(digest)
        else:
            self.read_exactly(length, digest)
        answer = (digest.hexdigest() + "\n").encode()
        if path == "/trailers":
            answer += trailers
        self.answer(200, head + answer if path.endswith("/echo") else answer)

    def read_exactly(self, left, digest):
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)

    def read_chunked(self, digest):
        while True:
            line = self.rfile.readline()
            # A client gone in the middle of the body: nothing more to read.
            if not line:
                return b""
            size = int(line.split(b";")[0], 16)
            if size == 0:
                break
            self.read_exactly(size, digest)
            self.rfile.readline()
        trailers = b""
        while (line := self.rfile.readline()) not in (b"\r\n", b"\n", b""):
            trailers += line
        return trailers


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128


def main():
    servers = [Server(("127.0.0.1", int(port)), Handler) for port in sys.argv[1:]]
    for server in servers:
        print("port", server.server_address[1])
    sys.stdout.flush()
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


if __name__ == "__main__":
    main()
