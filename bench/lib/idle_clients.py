#!/usr/bin/env python3
"""Holds many kept-alive connections idle, each after one answered request, for the idle row.

Usage: idle_clients.py PORT COUNT READY_FILE SECONDS [tls|h2]

Opens COUNT connections to 127.0.0.1:PORT (TLS with "tls", the certificate unchecked; with "h2"
TLS that offers only ALPN h2, and the request is a stream of HTTP/2 after its preface and
SETTINGS), sends one request for /small.txt on each and reads its whole answer (over HTTP/2 the
server's SETTINGS acknowledged), then leaves every connection open and silent.
When all of them are settled it writes "held N failed M" to READY_FILE, and keeps them until
SIGTERM or until SECONDS have passed since the start, whichever comes first. One thread, one
selector: the cost of the connections is the server's, not a thread per client here.
"""
import errno
import os
import selectors
import signal
import socket
import ssl
import sys
import time

# Connections opened but not yet answered at any moment: enough to keep the server busy,
# few enough that a listen backlog of 511 never overflows.
IN_FLIGHT = 256
REQUEST = b"GET /small.txt HTTP/1.1\r\nHost: idle\r\n\r\n"
# The same request over HTTP/2: the preface, empty SETTINGS, and stream 1's HEADERS (END_STREAM,
# END_HEADERS) with its block in HPACK's static forms (:method GET, :scheme https indexed; :path
# and :authority literal, not indexed).
H2_BLOCK = b"\x82\x87\x04\x0a/small.txt\x01\x04idle"
H2_REQUEST = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00" +
              len(H2_BLOCK).to_bytes(3, "big") + b"\x01\x05\x00\x00\x00\x01" + H2_BLOCK)
H2_SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"


class Client:
    __slots__ = ("sock", "state", "received", "wanted", "h2", "acked")

    def __init__(self, sock, h2):
        self.sock = sock
        self.state = "connecting"
        self.received = b""
        self.wanted = None  # bytes of the whole answer, once its head is in
        self.h2 = h2
        self.acked = False  # HTTP/2: the server's SETTINGS acknowledged


def h2_answer_complete(client):
    """HTTP/2: True once stream 1 has ended; its SETTINGS ACK is sent when the server's come."""
    at = 0
    ended = False
    data = client.received
    while len(data) - at >= 9:
        length = int.from_bytes(data[at:at + 3], "big")
        kind, flags, sid = data[at + 3], data[at + 4], int.from_bytes(data[at + 5:at + 9], "big") & 0x7FFFFFFF
        if len(data) - at < 9 + length:
            break
        if kind == 4 and not flags & 1 and not client.acked:
            client.sock.send(H2_SETTINGS_ACK)
            client.acked = True
        if kind == 3 or kind == 7:
            raise ValueError("reset or GOAWAY")
        if sid == 1 and kind in (0, 1) and flags & 1:
            ended = True
        at += 9 + length
    client.received = data[at:]
    return ended and client.acked


def answer_complete(client):
    """True once the whole answer is in; raises ValueError on an answer that is not 200."""
    if client.wanted is None:
        end = client.received.find(b"\r\n\r\n")
        if end < 0:
            return False
        head = client.received[:end].decode("latin-1").split("\r\n")
        if not head[0].startswith("HTTP/1.1 200"):
            raise ValueError(head[0])
        length = [line.split(":", 1)[1] for line in head[1:] if line.lower().startswith("content-length:")]
        if not length:
            raise ValueError("no content-length")
        client.wanted = end + 4 + int(length[0])
    return len(client.received) >= client.wanted


class Holder:
    def __init__(self, port, count, context, h2=False):
        self.port, self.count, self.context, self.h2 = port, count, context, h2
        self.selector = selectors.DefaultSelector()
        self.opened = self.held = self.failed = 0
        self.pending = 0

    def open_one(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        self.opened += 1
        self.pending += 1
        client = Client(sock, self.h2)
        code = sock.connect_ex(("127.0.0.1", self.port))
        if code not in (0, errno.EINPROGRESS):
            self.fail(client, registered=False)
            return
        self.selector.register(sock, selectors.EVENT_WRITE, client)

    def fail(self, client, registered=True):
        if registered:
            self.selector.unregister(client.sock)
        client.sock.close()
        if client.state != "idle":
            self.pending -= 1
        else:
            self.held -= 1
        self.failed += 1
        client.state = "failed"

    def want(self, client, events):
        self.selector.modify(client.sock, events, client)

    def step(self, client, events):
        try:
            self.advance(client, events)
        except (OSError, ValueError, ssl.SSLError):
            self.fail(client)

    def advance(self, client, events):
        sock = client.sock
        if client.state == "connecting":
            code = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if code:
                raise OSError(code, "connect")
            if self.context:
                self.selector.unregister(sock)
                client.sock = sock = self.context.wrap_socket(sock, do_handshake_on_connect=False)
                self.selector.register(sock, selectors.EVENT_WRITE, client)
                client.state = "handshake"
            else:
                client.state = "sending"
        if client.state == "handshake":
            try:
                sock.do_handshake()
            except ssl.SSLWantReadError:
                self.want(client, selectors.EVENT_READ)
                return
            except ssl.SSLWantWriteError:
                self.want(client, selectors.EVENT_WRITE)
                return
            client.state = "sending"
        if client.state == "sending":
            # One small write on a fresh connection: the socket always has room for it.
            request = H2_REQUEST if client.h2 else REQUEST
            if sock.send(request) != len(request):
                raise OSError(errno.EIO, "short send")
            client.state = "reading"
            self.want(client, selectors.EVENT_READ)
            return
        if client.state == "reading":
            if not self.read_some(client):
                return
            client.state = "idle"
            client.received = b""
            self.pending -= 1
            self.held += 1
            return
        if client.state == "idle":
            # Readable while idle: a TLS record of no data (a session ticket) is fine; bytes or
            # the end are not.
            try:
                client.sock.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                return
            raise OSError(errno.ECONNRESET, "closed or spoke while idle")

    def read_some(self, client):
        try:
            data = client.sock.recv(65536)
        except (ssl.SSLWantReadError, BlockingIOError):
            return False
        if not data:
            raise OSError(errno.ECONNRESET, "closed before the answer")
        client.received += data
        return h2_answer_complete(client) if client.h2 else answer_complete(client)

    def poll(self, timeout):
        for key, events in self.selector.select(timeout):
            self.step(key.data, events)

    def settle(self, deadline):
        while (self.opened < self.count or self.pending > 0) and time.monotonic() < deadline:
            while self.opened < self.count and self.pending < IN_FLIGHT:
                self.open_one()
            self.poll(0.5)


def main(argv):
    port, count, ready_file, seconds = int(argv[1]), int(argv[2]), argv[3], float(argv[4])
    context = None
    h2 = argv[5:] == ["h2"]
    if argv[5:] in (["tls"], ["h2"]):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        if h2:
            context.set_alpn_protocols(["h2"])
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    deadline = time.monotonic() + seconds
    holder = Holder(port, count, context, h2)
    holder.settle(deadline)
    with open(ready_file + ".tmp", "w", encoding="ascii") as out:
        out.write(f"held {holder.held} failed {holder.failed + holder.pending}\n")
    # Renamed into place, so the harness never reads half a line.
    os.rename(ready_file + ".tmp", ready_file)
    while not stop and time.monotonic() < deadline:
        holder.poll(0.2)


if __name__ == "__main__":
    main(sys.argv)
