#!/usr/bin/env python3
# HTTP/2 to clients end to end, on the built program with "http2" on: real clients (curl, nghttp)
# over TLS (ALPN h2) and with prior knowledge on a plain port, HTTP/1.1 beside them on the same
# ports, frames crafted by hand for the protocol violations and floods (each gets its answer, the
# backend sees nothing of it, the next stream and client are served), and many transfers on one
# connection checked by sha256, with a stalled stream and a failing backend holding only their own.
#
# Environment: QUORVEL_PROXY_BINARY (the built program), QUORVEL_SOURCE_DIR (the checkout).
# Needs Debian's python3-h2 (h2, hpack, hyperframe).
import hashlib
import json
import os
import random
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import h2.config
import h2.connection
import h2.events
import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame, GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame, WindowUpdateFrame)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
from host_cli_test import WAIT_SECONDS, Backend, Host, free_port, http_get  # noqa: E402

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
# RFC 9113 error codes.
NO_ERROR, PROTOCOL_ERROR, INTERNAL_ERROR, FLOW_CONTROL_ERROR, STREAM_CLOSED = 0x0, 0x1, 0x2, 0x3, 0x5
FRAME_SIZE_ERROR, REFUSED_STREAM, COMPRESSION_ERROR, ENHANCE_YOUR_CALM = 0x6, 0x7, 0x9, 0xb
# A PING of 4 bytes: no PING has that size, so the library ends the session for it (FRAME_SIZE_ERROR).
BAD_SIZE_PING = b"\x00\x00\x04\x06\x00\x00\x00\x00\x00" + b"1234"
# The limits the proxy runs with here, low enough to pass in a test.
RESETS_PER_SECOND = 50
CONTROL_PER_SECOND = 200


def sha(data):
    return hashlib.sha256(data).hexdigest()


def expected_bytes(size, seed):
    """What the backend's /bytes and /chunked send."""
    return random.Random(str(seed)).randbytes(size)


class Proxy:
    """Backend, certificate, and the program on a TLS port and a plain port, both with http2."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-h2-")
        self.cert = os.path.join(self.dir.name, "cert.pem")
        self.key = os.path.join(self.dir.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=localhost"],
                       check=True, capture_output=True)
        self.backend = Backend()
        self.hosts = []
        self.tls_port, self.tls_admin = self.start(tls=True)
        self.plain_port, self.plain_admin = self.start(tls=False)

    def start(self, tls):
        port, admin = free_port(), free_port()
        config = {"listen_port": port, "listen_address": "127.0.0.1", "workers": 2, "per_request": True,
                  "http2": True, "http2_max_resets_per_second": RESETS_PER_SECOND,
                  "http2_max_control_per_second": CONTROL_PER_SECOND,
                  "routes": [{"host": "*", "path_prefix": "/", "target_ip": "127.0.0.1",
                              "target_port": self.backend.ports[0]}]}
        if tls:
            config.update({"tls_cert": self.cert, "tls_key": self.key})
        path = os.path.join(self.dir.name, f"proxy-{'tls' if tls else 'plain'}.json")
        with open(path, "w") as f:
            json.dump(config, f)
        host = Host(["run", path, "--admin", f"127.0.0.1:{admin}"])
        self.hosts.append(host)
        host.wait_text(r"running;")
        return port, admin

    def status(self, admin):
        return json.loads(http_get(admin, "/status")[2])

    def hits(self, admin):
        return self.status(admin)["routes"][0]["hits"]

    def stop(self):
        """Stops the programs as an operator would; returns what a sanitizer reported, if any."""
        reports = []
        for host in self.hosts:
            host.process.send_signal(signal.SIGTERM)
            try:
                _, text = host.finish()
            finally:
                host.kill()
            reports += [line for line in text.splitlines() if "Sanitizer" in line or "runtime error" in line]
        self.backend.stop()
        self.dir.cleanup()
        return reports


PROXY = None


def setUpModule():
    global PROXY
    PROXY = Proxy()


def tearDownModule():
    reports = PROXY.stop()
    if reports:
        raise AssertionError("sanitizer reports:\n" + "\n".join(reports))


def connect(port, tls, receive_buffer=None):
    sock = socket.socket()
    sock.settimeout(WAIT_SECONDS)
    if receive_buffer:
        # Set before the connect, so that the window the client announces stays small.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.connect(("127.0.0.1", port))
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["h2", "http/1.1"])
        sock = context.wrap_socket(sock)
        assert sock.selected_alpn_protocol() == "h2", sock.selected_alpn_protocol()
    return sock


class Client:
    """An h2 client connection; responses gather per stream. Streams in `stalled` get no window
    back for their data (the connection's is given back), so their sender must stop."""

    def __init__(self, port, tls=False, receive_buffer=None):
        self.sock = connect(port, tls, receive_buffer)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.increment_flow_control_window(1 << 24)
        self.flush()
        self.heads, self.bodies, self.ended, self.resets, self.trailers = {}, {}, set(), {}, {}
        self.stalled = set()
        self.trailing = {}
        self.closed = False

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, method, path, body=None, headers=()):
        sid = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "http"), (":authority", "localhost"), (":path", path)]
        fields += list(headers)
        self.conn.send_headers(sid, fields, end_stream=body is None)
        self.bodies[sid] = b""
        self.flush()
        return sid

    def send_body(self, sid, body):
        """Sends as much of body as the windows allow, then the stream's fields in `trailing`, if
        any, as its trailing HEADERS; returns what is left."""
        trailers = self.trailing.get(sid)
        while body:
            room = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if room <= 0:
                break
            last = len(body) <= room
            self.conn.send_data(sid, body[:room], end_stream=last and trailers is None)
            body = body[room:]
            if last and trailers is not None:
                self.conn.send_headers(sid, trailers, end_stream=True)
        self.flush()
        return body

    def take(self, event):
        if isinstance(event, h2.events.ResponseReceived):
            self.heads[event.stream_id] = dict((k.decode(), v.decode()) for k, v in event.headers)
        elif isinstance(event, h2.events.DataReceived):
            self.bodies[event.stream_id] = self.bodies.get(event.stream_id, b"") + event.data
            if event.stream_id in self.stalled:
                self.conn.increment_flow_control_window(event.flow_controlled_length)
            else:
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.TrailersReceived):
            self.trailers[event.stream_id] = dict((k.decode(), v.decode()) for k, v in event.headers)
        elif isinstance(event, h2.events.StreamEnded):
            self.ended.add(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            self.resets[event.stream_id] = event.error_code
        elif isinstance(event, h2.events.ConnectionTerminated):
            self.closed = True

    def pump(self, until, seconds=WAIT_SECONDS, uploads=None):
        """Reads until until() holds; uploads (stream id -> bytes left) go out as windows open."""
        deadline = time.monotonic() + seconds
        while not until():
            if uploads:
                for sid in list(uploads):
                    uploads[sid] = self.send_body(sid, uploads[sid])
                    if not uploads[sid]:
                        del uploads[sid]
            if self.closed or time.monotonic() > deadline:
                raise AssertionError(f"not within {seconds} s: ended {sorted(self.ended)}, resets {self.resets}")
            self.sock.settimeout(0.1)
            try:
                data = self.sock.recv(1 << 16)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            if not data:
                self.closed = True
                continue
            for event in self.conn.receive_data(data):
                self.take(event)
            self.flush()

    def done(self, *sids):
        return lambda: all(s in self.ended or s in self.resets for s in sids)

    def close(self):
        self.sock.close()


class RawClient:
    """Frames written by hand, frames read back as they come: for what a correct client never sends."""

    def __init__(self, port):
        self.sock = connect(port, False)
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buffer = b""
        self.frames = []
        self.sock.sendall(PREFACE + SettingsFrame(0).serialize())

    def block(self, fields):
        return self.encoder.encode([(n.encode() if isinstance(n, str) else n, v.encode()) for n, v in fields])

    def headers(self, sid, fields, end_stream=True, end_headers=True, block=None):
        frame = HeadersFrame(sid, data=self.block(fields) if block is None else block)
        for flag in (["END_STREAM"] if end_stream else []) + (["END_HEADERS"] if end_headers else []):
            frame.flags.add(flag)
        return frame.serialize()

    def send(self, *frames):
        try:
            self.sock.sendall(b"".join(frames))
        except (BrokenPipeError, ConnectionResetError):
            pass

    def read_until(self, until, seconds=WAIT_SECONDS):
        """Frames until until(frame) holds for one, or the proxy closes; that frame or None."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while len(self.buffer) >= 9:
                frame, length = Frame.parse_frame_header(memoryview(self.buffer[:9]))
                if len(self.buffer) < 9 + length:
                    break
                frame.parse_body(memoryview(self.buffer[9:9 + length]))
                self.buffer = self.buffer[9 + length:]
                if isinstance(frame, HeadersFrame):
                    frame.fields = dict(self.decoder.decode(frame.data))
                self.frames.append(frame)
                if until(frame):
                    return frame
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.sock.recv(1 << 16)
            except socket.timeout:
                break
            except ConnectionResetError:
                return None
            if not data:
                return None
            self.buffer += data
        raise AssertionError(f"no such frame within {seconds} s; got {[type(f).__name__ for f in self.frames]}")

    def data_of(self, sid):
        return b"".join(f.data for f in self.frames if isinstance(f, DataFrame) and f.stream_id == sid)

    def close(self):
        self.sock.close()


def request_fields(path="/", method="GET", extra=()):
    return [(":method", method), (":scheme", "http"), (":authority", "localhost"), (":path", path)] + list(extra)


def answer_of(sid):
    return lambda f: (f.stream_id == sid and isinstance(f, (HeadersFrame, RstStreamFrame))) or isinstance(f, GoAwayFrame)


class RealClientsTest(unittest.TestCase):
    """curl and nghttp on both ports; HTTP/1.1 clients keep their behaviour on the same ports."""

    def curl(self, *args):
        result = subprocess.run(["curl", "-sS", "-k", "--max-time", str(WAIT_SECONDS)] + list(args),
                                capture_output=True, timeout=WAIT_SECONDS + 5)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_curl_over_tls_and_with_prior_knowledge_reach_the_backend_rewritten(self):
        cases = [
            ("TLS, ALPN h2", ["--http2", f"https://127.0.0.1:{PROXY.tls_port}/echo/a?b=1"], b"2", b"https"),
            ("plain, prior knowledge", ["--http2-prior-knowledge", f"http://127.0.0.1:{PROXY.plain_port}/echo/a?b=1"],
             b"2", b"http"),
            ("TLS, HTTP/1.1 beside h2", ["--http1.1", f"https://127.0.0.1:{PROXY.tls_port}/echo/a?b=1"], b"1.1",
             b"https"),
            ("plain, HTTP/1.1 beside h2", ["--http1.1", f"http://127.0.0.1:{PROXY.plain_port}/echo/a?b=1"], b"1.1",
             b"http"),
        ]
        for what, args, version, proto in cases:
            with self.subTest(what):
                out = self.curl("-H", "Host: app.example", "-H", "X-Forwarded-For: 6.6.6.6", "-w", "\n%{http_version}",
                                *args)
                head, _, used = out.rpartition(b"\n")
                self.assertEqual(used, version)
                lines = head.split(b"\r\n")
                self.assertEqual(lines[0], b"GET /echo/a?b=1 HTTP/1.1")
                fields = [line.lower() for line in lines[1:]]
                self.assertIn(b"host: app.example", fields)
                # The client's own forwarding line is replaced by the proxy's.
                self.assertIn(b"x-forwarded-for: 127.0.0.1", fields)
                self.assertNotIn(b"x-forwarded-for: 6.6.6.6", fields)
                self.assertIn(b"x-forwarded-proto: " + proto, fields)
                self.assertIn(b"x-forwarded-host: app.example", fields)

    def test_curl_uploads_and_chunked_downloads_arrive_whole(self):
        data = os.urandom(700000)
        path = os.path.join(PROXY.dir.name, "upload.bin")
        with open(path, "wb") as f:
            f.write(data)
        for url in (f"https://127.0.0.1:{PROXY.tls_port}", f"http://127.0.0.1:{PROXY.plain_port}"):
            flag = "--http2" if url.startswith("https") else "--http2-prior-knowledge"
            with self.subTest(url):
                self.assertEqual(self.curl(flag, "--data-binary", f"@{path}", f"{url}/upload").strip(),
                                 sha(data).encode())
                # Without a length the body goes to the backend chunked.
                self.assertEqual(self.curl(flag, "-H", "Content-Length:", "-H", "Transfer-Encoding:",
                                           "--data-binary", f"@{path}", f"{url}/upload").strip(), sha(data).encode())
                body = self.curl(flag, f"{url}/chunked?size=300000&seed=4")
                self.assertEqual(sha(body), sha(expected_bytes(300000, 4)))
                body = self.curl(flag, f"{url}/close?size=200000")
                self.assertEqual(body, b"x" * 200000)

    def test_nghttp_gets_its_answer_with_the_proxy_s_settings(self):
        for url in (f"https://127.0.0.1:{PROXY.tls_port}/bytes?size=100000&seed=1",
                    f"http://127.0.0.1:{PROXY.plain_port}/bytes?size=100000&seed=1"):
            with self.subTest(url):
                result = subprocess.run(["nghttp", "-nv", url], capture_output=True, text=True, timeout=WAIT_SECONDS)
                self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr)
                self.assertIn(":status: 200", result.stdout)
                self.assertIn("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100", result.stdout)
                self.assertIn("SETTINGS_ENABLE_PUSH(0x02):0", result.stdout)

    def test_two_urls_share_one_connection(self):
        # Debian 12's curl (7.88) fails the second URL on a reused prior-knowledge connection
        # before it sends a byte of it, against any server (curl's own fault, fixed in 8.0);
        # there nghttp carries the two requests on one connection instead.
        curl_version = tuple(int(p) for p in self.curl("--version").split()[1].split(b".")[:2])
        tls_url, plain_url = f"https://127.0.0.1:{PROXY.tls_port}", f"http://127.0.0.1:{PROXY.plain_port}"
        cases = [("curl, TLS", "curl", ["--http2"], tls_url, PROXY.tls_admin),
                 ("curl, prior knowledge", "curl", ["--http2-prior-knowledge"], plain_url, PROXY.plain_admin),
                 ("nghttp, prior knowledge", "nghttp", [], plain_url, PROXY.plain_admin)]
        for what, client, args, url, admin in cases:
            with self.subTest(what):
                if what == "curl, prior knowledge" and curl_version < (8, 0):
                    self.skipTest(f"curl {curl_version} cannot reuse a prior-knowledge connection")
                before = PROXY.status(admin)
                if client == "curl":
                    out = self.curl(*args, "-w", "\n%{num_connects} %{http_code}\n", f"{url}/one", f"{url}/two")
                    parts = out.split(b"\n")
                    # Each URL's echo, then how many connections it opened and its status.
                    self.assertIn(b"GET /one HTTP/1.1", out)
                    self.assertIn(b"GET /two HTTP/1.1", out)
                    self.assertEqual([p for p in parts if p in (b"1 200", b"0 200")], [b"1 200", b"0 200"], out)
                else:
                    result = subprocess.run(["nghttp", "-n", "-v", f"{url}/one", f"{url}/two"], capture_output=True,
                                            text=True, timeout=WAIT_SECONDS)
                    self.assertEqual(result.returncode, 0, result.stdout[-2000:] + result.stderr)
                    self.assertEqual(result.stdout.count(":status: 200"), 2, result.stdout[-2000:])
                after = PROXY.status(admin)
                self.assertEqual(after["h2_connections_total"] - before["h2_connections_total"], 1)
                self.assertEqual(after["h2_streams_total"] - before["h2_streams_total"], 2)
                self.assertEqual(after["routes"][0]["hits"] - before["routes"][0]["hits"], 2)

    def test_split_cookie_fields_reach_the_backend_as_one_line(self):
        client = Client(PROXY.plain_port)
        sid = client.request("GET", "/echo", headers=[("cookie", "a=1"), ("accept", "*/*"), ("cookie", "b=2; c=3")])
        client.pump(client.done(sid))
        lines = [line.lower() for line in client.bodies[sid].split(b"\r\n")]
        self.assertEqual([line for line in lines if line.startswith(b"cookie:")], [b"cookie: a=1; b=2; c=3"])
        self.assertIn(b"accept: */*", lines)
        client.close()

    def test_the_report_counts_connections_and_streams(self):
        before = PROXY.status(PROXY.plain_admin)
        client = Client(PROXY.plain_port)
        sids = [client.request("GET", f"/n{i}") for i in range(5)]
        client.pump(client.done(*sids))
        client.close()
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            after = PROXY.status(PROXY.plain_admin)
            if after["h2_connections_active"] == 0 and after["h2_streams_active"] == 0:
                break
            self.assertLess(time.monotonic(), deadline, after)
            time.sleep(0.05)
        self.assertEqual(after["h2_connections_total"] - before["h2_connections_total"], 1)
        self.assertEqual(after["h2_streams_total"] - before["h2_streams_total"], 5)
        self.assertEqual(after["routes"][0]["hits"] - before["routes"][0]["hits"], 5)


# What a bad stream gets: ("rst", code) on its stream, ("goaway", codes) for the connection,
# ("status", code) as an HTTP/2 answer; hits is what reaches the backend.
STREAM_CASES = [
    ("no :path", request_fields()[:3], ("rst", PROTOCOL_ERROR), 0),
    ("no :method", request_fields()[1:], ("rst", PROTOCOL_ERROR), 0),
    ("unknown pseudo-header", request_fields(extra=[(":protocol", "websocket")]), ("rst", PROTOCOL_ERROR), 0),
    ("pseudo-header after a field", request_fields()[:3] + [("accept", "*/*"), (":path", "/")],
     ("rst", PROTOCOL_ERROR), 0),
    ("uppercase field name", request_fields(extra=[("X-Upper", "1")]), ("rst", PROTOCOL_ERROR), 0),
    ("connection field", request_fields(extra=[("connection", "keep-alive")]), ("rst", PROTOCOL_ERROR), 0),
    ("upgrade field", request_fields(extra=[("upgrade", "websocket")]), ("rst", PROTOCOL_ERROR), 0),
    ("transfer-encoding field", request_fields(extra=[("transfer-encoding", "chunked")]), ("rst", PROTOCOL_ERROR), 0),
    ("te other than trailers", request_fields(extra=[("te", "gzip")]), ("rst", PROTOCOL_ERROR), 0),
    ("empty :path", request_fields()[:3] + [(":path", "")], ("rst", PROTOCOL_ERROR), 0),
    ("header list over the limit", request_fields(extra=[("x-big", "v" * 17000)]), ("status", "431"), 0),
    ("many fields over the limit", request_fields(extra=[(f"x-f{i}", "v" * 60) for i in range(200)]),
     ("status", "431"), 0),
    ("CONNECT", [(":method", "CONNECT"), (":authority", "localhost:443")], ("status", "501"), 0),
    ("no authority and no host", [(":method", "GET"), (":scheme", "http"), (":path", "/")], ("rst", PROTOCOL_ERROR), 0),
    ("dot-segments above the root", request_fields("/a/../../../etc/passwd"), ("status", "400"), 0),
    # Within the root they are taken out before routing, as for HTTP/1.1.
    ("dot-segments within the root", request_fields("/a/./b/../c"), ("status", "200"), 1),
]


class BadFramesTest(unittest.TestCase):
    """Each case on a connection of its own, then a good stream on it (for stream errors) and a
    good client after it: the error holds only what it must."""

    def assert_served(self, raw, sid):
        raw.send(raw.headers(sid, request_fields("/after")))
        answer = raw.read_until(answer_of(sid))
        self.assertIsInstance(answer, HeadersFrame)
        self.assertEqual(answer.fields[":status"], "200")

    def assert_next_client_served(self):
        client = Client(PROXY.plain_port)
        sid = client.request("GET", "/next")
        client.pump(client.done(sid))
        self.assertEqual(client.heads[sid][":status"], "200")
        client.close()

    def test_malformed_requests_get_the_rfc_s_answer_and_reach_no_backend(self):
        for what, fields, (kind, expected), hits in STREAM_CASES:
            with self.subTest(what):
                before = PROXY.hits(PROXY.plain_admin)
                raw = RawClient(PROXY.plain_port)
                raw.send(raw.headers(1, fields))
                answer = raw.read_until(answer_of(1))
                if kind == "rst":
                    self.assertIsInstance(answer, RstStreamFrame)
                    self.assertEqual(answer.error_code, expected)
                else:
                    self.assertIsInstance(answer, HeadersFrame)
                    self.assertEqual(answer.fields[":status"], expected)
                if hits:
                    raw.read_until(lambda f: f.stream_id == 1 and "END_STREAM" in f.flags)
                    echoed = raw.data_of(1)
                    self.assertTrue(echoed.startswith(b"GET /a/c HTTP/1.1\r\n"), echoed[:100])
                self.assert_served(raw, 3)
                raw.close()
                self.assertEqual(PROXY.hits(PROXY.plain_admin) - before, hits + 1)
                self.assert_next_client_served()

    def test_content_length_that_the_data_does_not_match_resets_the_stream(self):
        for what, declared, sent in [("fewer bytes", 10, 5), ("more bytes", 3, 8)]:
            with self.subTest(what):
                raw = RawClient(PROXY.plain_port)
                raw.send(raw.headers(1, request_fields("/upload", "POST", [("content-length", str(declared))]),
                                     end_stream=False),
                         DataFrame(1, data=b"z" * sent, flags=["END_STREAM"]).serialize())
                answer = raw.read_until(lambda f: (f.stream_id == 1 and isinstance(f, RstStreamFrame)) or
                                        isinstance(f, GoAwayFrame))
                self.assertIsInstance(answer, RstStreamFrame)
                self.assertEqual(answer.error_code, PROTOCOL_ERROR)
                self.assert_served(raw, 3)
                raw.close()

    def connection_case(self, send, codes):
        raw = RawClient(PROXY.plain_port)
        send(raw)
        answer = raw.read_until(lambda f: isinstance(f, GoAwayFrame))
        self.assertIsNotNone(answer, "closed without GOAWAY")
        self.assertIn(answer.error_code, codes)
        # After its GOAWAY the proxy closes the connection.
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            raw.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                if raw.sock.recv(1 << 16) == b"":
                    break
            except socket.timeout:
                self.fail("the connection stayed open after GOAWAY")
            except ConnectionResetError:
                break
        raw.close()
        self.assert_next_client_served()

    def test_connection_errors_and_floods_end_in_goaway(self):
        def stream_reuse(raw):
            raw.send(raw.headers(1, request_fields()))
            raw.read_until(lambda f: f.stream_id == 1 and "END_STREAM" in f.flags)
            raw.send(raw.headers(1, request_fields()))

        def window_overflow(raw):
            raw.send(WindowUpdateFrame(0, window_increment=(1 << 31) - 1).serialize())

        def rapid_reset(raw):
            frames = []
            for i in range(4 * RESETS_PER_SECOND):
                sid = 1 + 2 * i
                frames += [raw.headers(sid, request_fields("/slow")), RstStreamFrame(sid, error_code=0x8).serialize()]
            raw.send(*frames)

        def continuation_flood(raw):
            block = raw.block(request_fields(extra=[("x-pad", "p")]))
            frames = [HeadersFrame(1, data=block[:4], flags=["END_STREAM"]).serialize()]
            # Empty fragments: the count, not the bytes, is what the limit bounds.
            frames += [ContinuationFrame(1, data=b"").serialize() for _ in range(40)]
            raw.send(*frames)

        def settings_flood(raw):
            raw.send(*[SettingsFrame(0, settings={SettingsFrame.INITIAL_WINDOW_SIZE: 65535}).serialize()
                       for _ in range(3 * CONTROL_PER_SECOND)])

        def ping_flood(raw):
            raw.send(*[PingFrame(0, opaque_data=b"12345678").serialize() for _ in range(3 * CONTROL_PER_SECOND)])

        def window_update_flood(raw):
            raw.send(*[WindowUpdateFrame(0, window_increment=1).serialize() for _ in range(3 * CONTROL_PER_SECOND)])

        def empty_data_flood(raw):
            raw.send(raw.headers(1, request_fields("/upload", "POST"), end_stream=False),
                     *[DataFrame(1, data=b"").serialize() for _ in range(3 * CONTROL_PER_SECOND)])

        def bad_preface(raw):
            raw.send(SettingsFrame(0).serialize() + GoAwayFrame(0).serialize()[:5] + b"\xff" * 40)

        def field_past_the_decoder(raw):
            # A literal value longer than the library's HPACK decoder takes (64 KiB), without
            # Huffman coding, over a HEADERS frame and four CONTINUATIONs.
            block = raw.encoder.encode(request_fields(extra=[("x-huge", "h" * 70000)]), huffman=False)
            pieces = [block[at:at + 16384] for at in range(0, len(block), 16384)]
            frames = [HeadersFrame(1, data=pieces[0], flags=["END_STREAM"]).serialize()]
            frames += [ContinuationFrame(1, data=p).serialize() for p in pieces[1:-1]]
            frames.append(ContinuationFrame(1, data=pieces[-1], flags=["END_HEADERS"]).serialize())
            raw.send(*frames)

        def settings_of_many_entries(raw):
            # More entries in one SETTINGS frame than the library takes (32).
            entries = b"".join(b"\x00\x04" + (65535).to_bytes(4, "big") for _ in range(40))
            raw.send(len(entries).to_bytes(3, "big") + b"\x04\x00\x00\x00\x00\x00" + entries)

        def then_bad_size(send):
            """The case's frames with a frame of a wrong size behind them, in the same write: what
            the library reads after it has ended the session must not bring it to an assertion."""
            def case(raw):
                frames = []
                real, raw.send = raw.send, lambda *more: frames.extend(more)
                send(raw)
                raw.send = real
                raw.send(*frames, BAD_SIZE_PING, raw.headers(1001, request_fields()))
            return case

        cases = [
            ("stream id reused", stream_reuse, {PROTOCOL_ERROR, STREAM_CLOSED}),
            ("connection window overflow", window_overflow, {FLOW_CONTROL_ERROR}),
            ("rapid reset", rapid_reset, {ENHANCE_YOUR_CALM, INTERNAL_ERROR}),
            ("CONTINUATION flood", continuation_flood, {ENHANCE_YOUR_CALM, PROTOCOL_ERROR, INTERNAL_ERROR}),
            ("SETTINGS flood", settings_flood, {ENHANCE_YOUR_CALM}),
            ("PING flood", ping_flood, {ENHANCE_YOUR_CALM}),
            ("WINDOW_UPDATE flood", window_update_flood, {ENHANCE_YOUR_CALM, FLOW_CONTROL_ERROR}),
            ("empty DATA flood", empty_data_flood, {ENHANCE_YOUR_CALM}),
            ("garbage frame", bad_preface, {PROTOCOL_ERROR, FRAME_SIZE_ERROR}),
            ("frame of a wrong size", lambda raw: raw.send(BAD_SIZE_PING), {FRAME_SIZE_ERROR}),
            ("field past the HPACK decoder", field_past_the_decoder, {COMPRESSION_ERROR}),
            ("SETTINGS of too many entries", settings_of_many_entries, {ENHANCE_YOUR_CALM}),
            # Each limit, whether the proxy's count or the library's finds it, then more bytes.
            ("rapid reset, then more", then_bad_size(rapid_reset), {ENHANCE_YOUR_CALM, INTERNAL_ERROR}),
            ("CONTINUATION flood, then more", then_bad_size(continuation_flood),
             {ENHANCE_YOUR_CALM, PROTOCOL_ERROR, INTERNAL_ERROR}),
            ("SETTINGS flood, then more", then_bad_size(settings_flood), {ENHANCE_YOUR_CALM}),
            ("PING flood, then more", then_bad_size(ping_flood), {ENHANCE_YOUR_CALM}),
            ("empty DATA flood, then more", then_bad_size(empty_data_flood), {ENHANCE_YOUR_CALM}),
            ("SETTINGS of too many entries, then more", then_bad_size(settings_of_many_entries), {ENHANCE_YOUR_CALM}),
            ("field past the HPACK decoder, then more", then_bad_size(field_past_the_decoder), {COMPRESSION_ERROR}),
        ]
        for what, send, codes in cases:
            with self.subTest(what):
                self.connection_case(send, codes)


class TransfersTest(unittest.TestCase):
    """Many streams of one connection at once, checked by sha256, over both ports."""

    def test_concurrent_downloads_and_uploads_arrive_whole(self):
        for tls in (False, True):
            with self.subTest(tls=tls):
                client = Client(PROXY.tls_port if tls else PROXY.plain_port, tls)
                downloads = {client.request("GET", f"/bytes?size=1500000&seed={i}"): expected_bytes(1500000, i)
                             for i in range(8)}
                chunked = {client.request("GET", f"/chunked?size=700000&seed={i}"): expected_bytes(700000, i)
                           for i in range(8, 12)}
                downloads.update(chunked)
                uploads, sent = {}, {}
                for i in range(6):
                    data = os.urandom(900000)
                    sid = client.request("POST", "/upload", body=data, headers=[("content-length", str(len(data)))])
                    uploads[sid], sent[sid] = data, data
                client.pump(client.done(*downloads, *sent), uploads=uploads)
                self.assertEqual(client.resets, {})
                for sid, data in downloads.items():
                    self.assertEqual(sha(client.bodies[sid]), sha(data), sid)
                # A chunked answer's trailer section comes as a trailing HEADERS frame.
                for sid, data in chunked.items():
                    self.assertEqual(client.trailers.get(sid), {"x-digest": sha(data)}, sid)
                self.assertEqual(set(client.trailers), set(chunked))
                for sid, data in sent.items():
                    self.assertEqual(client.bodies[sid].strip(), sha(data).encode(), sid)
                client.close()

    def test_a_stalled_stream_holds_only_itself(self):
        client = Client(PROXY.plain_port)
        stalled = client.request("GET", "/bytes?size=3000000&seed=9")
        client.stalled.add(stalled)
        # Its window (64 KiB) fills; the rest waits in the proxy and the backend, not in front of others.
        client.pump(lambda: len(client.bodies[stalled]) >= 65535)
        others = [client.request("GET", f"/bytes?size=400000&seed={i}") for i in range(5)]
        client.pump(client.done(*others))
        for i, sid in enumerate(others):
            self.assertEqual(sha(client.bodies[sid]), sha(expected_bytes(400000, i)))
        self.assertEqual(len(client.bodies[stalled]), 65535)
        client.stalled.discard(stalled)
        client.conn.acknowledge_received_data(65535, stalled)
        client.flush()
        client.pump(client.done(stalled))
        self.assertEqual(sha(client.bodies[stalled]), sha(expected_bytes(3000000, 9)))
        client.close()

    def test_a_client_that_stops_reading_its_socket_loses_nothing(self):
        # The windows are open, so only the socket holds the proxy back: its writes wait (a TLS
        # write asked to retry), the streams end while their last frames still wait, and the
        # connection, idle after them, is served again.
        for tls in (False, True):
            with self.subTest(tls=tls):
                client = Client(PROXY.tls_port if tls else PROXY.plain_port, tls, receive_buffer=16384)
                sizes = {client.request("GET", f"/bytes?size=2000000&seed={20 + i}"): 20 + i for i in range(3)}
                time.sleep(1.0)
                client.pump(client.done(*sizes))
                self.assertEqual(client.resets, {})
                for sid, seed in sizes.items():
                    self.assertEqual(sha(client.bodies[sid]), sha(expected_bytes(2000000, seed)), sid)
                for round_ in range(2):
                    time.sleep(0.2)
                    sid = client.request("GET", f"/bytes?size=1000&seed={round_}")
                    client.pump(client.done(sid))
                    self.assertEqual(client.bodies[sid], expected_bytes(1000, round_))
                client.close()

    def test_a_backend_that_dies_mid_response_resets_only_its_stream(self):
        client = Client(PROXY.plain_port)
        good = client.request("GET", "/bytes?size=800000&seed=3")
        broken = client.request("GET", "/die?size=50000")
        client.pump(client.done(good, broken))
        self.assertEqual(client.resets.get(broken), INTERNAL_ERROR)
        self.assertEqual(client.heads[broken][":status"], "200")
        self.assertNotIn(good, client.resets)
        self.assertEqual(sha(client.bodies[good]), sha(expected_bytes(800000, 3)))
        # The connection goes on.
        after = client.request("GET", "/after")
        client.pump(client.done(after))
        self.assertEqual(client.heads[after][":status"], "200")
        client.close()


class TrailersTest(unittest.TestCase):
    """Trailer sections both ways: a request's trailing HEADERS reaches the backend as the trailer
    section of its chunked body; a response's comes back whole as a trailing HEADERS frame, and
    one over the header list limit resets its stream."""

    def test_request_trailers_reach_the_backend_as_the_chunked_body_s(self):
        body = os.urandom(150000)
        cases = [
            ("two fields", [], [("x-sum", "abc"), ("x-more", "1 2")], b"x-sum: abc\r\nx-more: 1 2\r\n"),
            # Fields no trailer may carry are left out, as for an HTTP/1.1 client's.
            ("a field no trailer carries", [], [("x-ok", "1"), ("authorization", "Basic eA==")], b"x-ok: 1\r\n"),
            # A body with a length has no trailer section in HTTP/1.1: the fields go no further.
            ("a body with a length", [("content-length", str(len(body)))], [("x-sum", "abc")], b""),
        ]
        client = Client(PROXY.plain_port)
        for what, fields, trailers, seen in cases:
            with self.subTest(what):
                sid = client.request("POST", "/trailers", body=body, headers=fields)
                client.trailing[sid] = trailers
                client.pump(client.done(sid), uploads={sid: body})
                self.assertNotIn(sid, client.resets)
                self.assertEqual(client.bodies[sid], sha(body).encode() + b"\n" + seen)
        client.close()

    def test_request_trailers_over_the_header_list_limit_reset_the_stream(self):
        client = Client(PROXY.plain_port)
        sid = client.request("POST", "/trailers", body=b"x")
        client.trailing[sid] = [("x-big", "b" * 17000)]
        client.pump(client.done(sid), uploads={sid: b"x" * 1000})
        self.assertEqual(client.resets.get(sid), INTERNAL_ERROR)
        after = client.request("GET", "/after")
        client.pump(client.done(after))
        self.assertEqual(client.heads[after][":status"], "200")
        client.close()

    def test_response_trailers_come_whole_or_reset_the_stream(self):
        client = Client(PROXY.plain_port)
        # Past the 4 KiB the proxy once kept, near the limit (16383 as HTTP/2 counts), over it.
        for pad, whole in [(6000, True), (15000, True), (17000, False)]:
            with self.subTest(pad=pad):
                sid = client.request("GET", f"/chunked?size=50000&seed=7&pad={pad}")
                client.pump(client.done(sid))
                if whole:
                    self.assertNotIn(sid, client.resets)
                    self.assertEqual(sha(client.bodies[sid]), sha(expected_bytes(50000, 7)))
                    self.assertEqual(client.trailers.get(sid),
                                     {"x-digest": sha(expected_bytes(50000, 7)), "x-pad": "p" * pad})
                else:
                    self.assertEqual(client.resets.get(sid), INTERNAL_ERROR)
                    self.assertNotIn(sid, client.trailers)
        client.close()


class OwnProgram(unittest.TestCase):
    """A program of its own, one worker, with the keys in EXTRA beside http2."""

    EXTRA = {}

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-h2-stop-")
        self.addCleanup(self.dir.cleanup)
        self.backend = Backend(2)
        self.addCleanup(self.backend.stop)
        self.port = free_port()
        self.path = os.path.join(self.dir.name, "proxy.json")
        self.write(self.backend.ports[0])
        self.host = Host(["run", self.path])
        self.addCleanup(self.host.kill)
        self.host.wait_text(r"running;")

    def write(self, backend_port):
        config = {"listen_port": self.port, "listen_address": "127.0.0.1", "workers": 1, "per_request": True,
                  "http2": True, "routes": [{"host": "*", "path_prefix": "/", "target_ip": "127.0.0.1",
                                             "target_port": backend_port}]}
        config.update(self.EXTRA)
        with open(self.path, "w") as f:
            json.dump(config, f)


class StopReloadTest(OwnProgram):
    """A reload moves the next streams of an open connection, a stop sends GOAWAY and lets the
    open stream finish."""

    def answered_by(self, client, path):
        sid = client.request("GET", path)
        client.pump(client.done(sid))
        return int(client.heads[sid]["x-backend-port"])

    def test_a_reload_moves_the_next_streams_of_an_open_connection(self):
        client = Client(self.port)
        self.assertEqual(self.answered_by(client, "/one"), self.backend.ports[0])
        self.write(self.backend.ports[1])
        self.host.process.send_signal(signal.SIGHUP)
        self.host.wait_text(r"reload")
        deadline = time.monotonic() + WAIT_SECONDS
        while self.answered_by(client, "/two") != self.backend.ports[1]:
            self.assertLess(time.monotonic(), deadline, "the reload did not reach the open connection")
            time.sleep(0.05)
        client.close()

    def test_the_stop_sends_goaway_and_lets_the_open_stream_finish(self):
        # By hand: a client library ends the connection at GOAWAY, but the open stream goes on.
        raw = RawClient(self.port)
        size = 2000000
        raw.send(raw.headers(1, request_fields(f"/bytes?size={size}&seed=5")))
        # The default windows of 64 KiB fill; the rest waits.
        raw.read_until(lambda f: len(raw.data_of(1)) >= 65535)
        self.host.process.send_signal(signal.SIGTERM)
        goaway = raw.read_until(lambda f: isinstance(f, GoAwayFrame))
        self.assertEqual(goaway.error_code, NO_ERROR)
        self.assertEqual(goaway.last_stream_id, 1)
        raw.send(WindowUpdateFrame(0, window_increment=size).serialize(),
                 WindowUpdateFrame(1, window_increment=size).serialize())
        raw.read_until(lambda f: f.stream_id == 1 and "END_STREAM" in f.flags)
        self.assertEqual(sha(raw.data_of(1)), sha(expected_bytes(size, 5)))
        code, text = self.host.finish()
        self.assertEqual(code, 0)
        self.assertNotIn("Sanitizer", text)
        raw.close()


class HeaderBlockTimeTest(OwnProgram):
    """header_timeout_ms bounds the first header block from the accept and each later one from
    its start: a client that stops in the middle of one gets GOAWAY naming the last stream whose
    head came, that stream refused (REFUSED_STREAM), and the connection closes once the streams
    taken have finished."""

    LIMIT_MS = 1000
    EXTRA = {"header_timeout_ms": LIMIT_MS}

    def wait_goaway(self, raw, last_stream_id, refused):
        started = time.monotonic()
        goaway = raw.read_until(lambda f: isinstance(f, GoAwayFrame))
        self.assertEqual((goaway.error_code, goaway.last_stream_id), (NO_ERROR, last_stream_id))
        # Not before the limit (a little early for the timer's coarseness).
        self.assertGreater(time.monotonic() - started, 0.8 * self.LIMIT_MS / 1000)
        resets = [(f.stream_id, f.error_code) for f in raw.frames if isinstance(f, RstStreamFrame)]
        if (refused, REFUSED_STREAM) not in resets:
            raw.read_until(lambda f: isinstance(f, RstStreamFrame) and f.stream_id == refused)
            resets.append((refused, raw.frames[-1].error_code))
        self.assertIn((refused, REFUSED_STREAM), resets)

    def test_a_first_block_that_does_not_end_is_refused_and_the_connection_closes(self):
        raw = RawClient(self.port)
        raw.send(raw.headers(1, request_fields(), end_headers=False))
        self.wait_goaway(raw, 0, 1)
        self.assertIsNone(raw.read_until(lambda f: False), "the connection stayed open")
        raw.close()

    def test_a_later_block_that_does_not_end_lets_the_open_stream_finish(self):
        raw = RawClient(self.port)
        size = 300000
        raw.send(raw.headers(1, request_fields(f"/bytes?size={size}&seed=6")))
        # The stream's window (64 KiB) fills; the rest waits for the client.
        raw.read_until(lambda f: len(raw.data_of(1)) >= 65535)
        raw.send(raw.headers(3, request_fields("/stalled"), end_headers=False))
        self.wait_goaway(raw, 1, 3)
        # The client ends its block late, then opens the windows: stream 1 finishes, then the close.
        raw.send(ContinuationFrame(3, data=b"", flags=["END_HEADERS"]).serialize(),
                 WindowUpdateFrame(0, window_increment=size).serialize(),
                 WindowUpdateFrame(1, window_increment=size).serialize())
        raw.read_until(lambda f: f.stream_id == 1 and "END_STREAM" in f.flags)
        self.assertEqual(sha(raw.data_of(1)), sha(expected_bytes(size, 6)))
        self.assertIsNone(raw.read_until(lambda f: False), "the connection stayed open")
        raw.close()

    def test_a_block_that_ends_in_time_is_served_and_leaves_no_limit_behind(self):
        raw = RawClient(self.port)
        raw.send(raw.headers(1, request_fields("/first")))
        raw.read_until(lambda f: f.stream_id == 1 and "END_STREAM" in f.flags)
        block = raw.block(request_fields("/split"))
        raw.send(raw.headers(3, None, end_headers=False, block=block[:5]))
        time.sleep(0.3 * self.LIMIT_MS / 1000)
        raw.send(ContinuationFrame(3, data=block[5:], flags=["END_HEADERS"]).serialize())
        answer = raw.read_until(answer_of(3))
        self.assertEqual(answer.fields[":status"], "200")
        raw.read_until(lambda f: f.stream_id == 3 and "END_STREAM" in f.flags)
        # Past the limit from the split block's start: the connection is only idle, and serves.
        time.sleep(1.5 * self.LIMIT_MS / 1000)
        raw.send(raw.headers(5, request_fields("/later")))
        answer = raw.read_until(answer_of(5))
        self.assertIsInstance(answer, HeadersFrame)
        self.assertEqual(answer.fields[":status"], "200")
        raw.close()


if __name__ == "__main__":
    unittest.main()
