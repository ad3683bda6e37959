#!/usr/bin/env python3
# The quorvel-proxy program end to end: bad input, --check, run and its signals, the admin
# endpoint and the watch output, against the tests' Python backend on 127.0.0.1.
#
# Usage: host_cli_test.py [unittest arguments, e.g. a test class name]
# Environment: QUORVEL_PROXY_BINARY (the built program), QUORVEL_SOURCE_DIR (the checkout).
import json
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

BINARY = os.path.abspath(os.environ.get("QUORVEL_PROXY_BINARY", "build/quorvel-proxy"))
SOURCE_DIR = os.environ.get("QUORVEL_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BACKEND = os.path.join(SOURCE_DIR, "tests", "support", "backend.py")
# Upper bounds for things that normally take milliseconds, generous for sanitizer builds on a
# loaded 2-core machine. They only decide when a test gives up, never what it asserts.
WAIT_SECONDS = 30
# proxy_stop drains open connections for about 5 s; a stop that waits for one ends well within this.
DRAIN_BOUND_SECONDS = 40


# The suite's port choice: above the system's ephemeral range, where no other test's or
# program's connect can take a port between the probe and the proxy's bind.
sys.path[:0] = [os.path.join(SOURCE_DIR, "tests", "support"), os.path.join(SOURCE_DIR, "bindings", "python")]
from python_support import free_port  # noqa: E402


def wait_port(port):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise AssertionError(f"nothing listens on 127.0.0.1:{port}")


def held_port():
    """A listening socket that keeps its port busy for the test."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s, s.getsockname()[1]


def http_get(port, path, host="localhost", timeout=WAIT_SECONDS):
    """(status, headers dict with lower-case names, body bytes) of one GET on its own connection."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers={"Host": host})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status, {k.lower(): v for k, v in response.headers.items()}, response.read()
    except urllib.error.HTTPError as error:
        return error.code, {k.lower(): v for k, v in error.headers.items()}, error.read()


def proxy_idle(admin_port):
    """Waits until the proxy behind this admin endpoint has closed its client connections, so that
    the report's counters are settled; whether it did within WAIT_SECONDS. A client has its answer
    a moment before its session is over, and two reports read after it may disagree until then."""
    deadline = time.monotonic() + WAIT_SECONDS
    while json.loads(http_get(admin_port, "/status")[2])["active_connections"] != 0:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def write_config(directory, listen_port, routes, name="proxy.json"):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        json.dump({"listen_port": listen_port, "routes": routes}, f)
    return path


def make_site_certificate(directory, name, sans, days=1):
    """An EC certificate and key named NAME.pem and NAME.key with these DNS subjectAltNames."""
    cert, key = os.path.join(directory, name + ".pem"), os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", str(days), "-subj", "/CN=" + name, "-addext",
                    "subjectAltName=" + ",".join("DNS:" + san for san in sans), "-keyout", key, "-out", cert],
                   check=True, capture_output=True, timeout=WAIT_SECONDS)
    return cert, key


def certificate_end(cert):
    """The certificate's notAfter as the program writes it: YYYY-MM-DD HH:MM:SS UTC."""
    out = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-enddate", "-dateopt", "iso_8601"],
                         check=True, capture_output=True, timeout=WAIT_SECONDS, text=True).stdout
    return out.strip().split("=", 1)[1].replace("Z", " UTC")


def sites_config(directory, port, backend_port):
    """A TLS configuration of two sites beside the top-level certificate; site b lists a name its
    certificate does not cover."""
    top = make_site_certificate(directory, "top", ["localhost"])
    a = make_site_certificate(directory, "a", ["a.test", "*.w.test"])
    b = make_site_certificate(directory, "b", ["b.test"], days=2)
    config = {"listen_port": port, "tls_cert": top[0], "tls_key": top[1], "routes": [{"target_port": backend_port}],
              "tls_sites": [{"server_names": ["a.test", "x.w.test"], "tls_cert": a[0], "tls_key": a[1]},
                            {"server_names": ["b.test", "c.test", "*.w2.test"], "tls_cert": b[0], "tls_key": b[1]}]}
    path = os.path.join(directory, "sites.json")
    with open(path, "w") as f:
        json.dump(config, f)
    return path, top[0], a[0], b[0]


class Backend:
    """The tests' Python backend on ports the system picked (it names them, one "port N" line
    each, once it listens), stopped by its PID."""

    def __init__(self, count=1):
        self.process = subprocess.Popen([sys.executable, BACKEND] + ["0"] * count, stdout=subprocess.PIPE, text=True)
        self.ports = []
        for _ in range(count):
            line = self.process.stdout.readline()
            if not line.startswith("port "):
                self.stop()
                raise AssertionError(f"the backend did not report its ports: {line!r}")
            self.ports.append(int(line.split()[1]))
        self.process.stdout.close()

    def stop(self):
        self.process.terminate()
        self.process.wait(WAIT_SECONDS)


class Host:
    """A running quorvel-proxy whose standard error is collected as it comes."""

    def __init__(self, args, stderr_fd=None, ignore_sigint=False, cwd=None):
        self.text = ""
        self.changed = threading.Condition()
        # Like a shell starting a background job: the program inherits SIGINT ignored.
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN) if ignore_sigint else None
        try:
            self.process = subprocess.Popen([BINARY] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=stderr_fd if stderr_fd is not None else subprocess.PIPE, cwd=cwd)
        finally:
            if ignore_sigint:
                signal.signal(signal.SIGINT, previous)
        self.reader = None
        if stderr_fd is None:
            self.reader = threading.Thread(target=self._collect, daemon=True)
            self.reader.start()

    def _collect(self):
        while True:
            chunk = os.read(self.process.stderr.fileno(), 65536)
            with self.changed:
                if chunk:
                    self.text += chunk.decode("utf-8", "replace")
                self.changed.notify_all()
            if not chunk:
                return

    def wait_text(self, pattern, count=1):
        """Waits until pattern (a regular expression) occurs count times in the output; returns the matches."""
        deadline = time.monotonic() + WAIT_SECONDS
        with self.changed:
            while True:
                found = re.findall(pattern, self.text)
                if len(found) >= count:
                    return found
                ended = not self.reader.is_alive()
                if ended or time.monotonic() > deadline:
                    raise AssertionError(f"no {count} x {pattern!r} in the output{' (program ended)' if ended else ''}:"
                                         f"\n{self.text}")
                self.changed.wait(0.2)

    def admin_port(self):
        return int(self.wait_text(r"admin endpoint on http://127\.0\.0\.1:(\d+)/")[0])

    def finish(self, timeout=WAIT_SECONDS):
        """Waits for the exit; returns (exit code, all of standard error)."""
        code = self.process.wait(timeout)
        if self.reader is not None:
            self.reader.join(WAIT_SECONDS)
        return code, self.text

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(WAIT_SECONDS)
        if self.process.stderr is not None:
            if self.reader is not None:
                self.reader.join(WAIT_SECONDS)
            self.process.stderr.close()


class HostTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-host-cli-")
        self.addCleanup(self.dir.cleanup)
        self.hosts = []

    def tearDown(self):
        for host in self.hosts:
            host.kill()

    def start_backend(self, count=1):
        backend = Backend(count)
        self.addCleanup(backend.stop)
        return backend

    def start_host(self, args, **kwargs):
        host = Host(args, **kwargs)
        self.hosts.append(host)
        return host

    def assert_one_clean_line(self, stderr, what):
        lines = stderr.splitlines()
        self.assertEqual(len(lines), 1, f"{what}: expected one line, got:\n{stderr}")
        self.assertTrue(lines[0].startswith("quorvel-proxy: "), f"{what}: {lines[0]}")
        for crash in ("terminate called", "Aborted", "Traceback", "what():", "Segmentation", "Sanitizer"):
            self.assertNotIn(crash, stderr, what)


class BadInputTest(HostTestCase):
    """Every flag and file error: one line naming the problem, a documented non-zero exit."""

    def file(self, name, content):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def test_each_error_is_one_line_and_a_nonzero_exit(self):
        d = self.dir.name
        good = write_config(d, free_port(), [{"path_prefix": "/", "target_port": free_port()}])
        fifo = os.path.join(d, "fifo.json")
        os.mkfifo(fifo)
        busy_socket, busy_port = held_port()
        self.addCleanup(busy_socket.close)
        in_use = write_config(d, busy_port, [{"target_port": free_port()}], "in_use.json")
        missing = os.path.join(d, "missing.json")
        big = self.file("big.json", b" " * (1024 * 1024) + b"{}")
        binary_text = b"{\"listen_port\": 1\x00}"
        binary = self.file("binary.json", binary_text)
        latin1_text = b"{\"host\": \"caf\xe9\"}"
        latin1 = self.file("latin1.json", latin1_text)
        empty = self.file("empty.json", b"")
        no_port = self.file("no_port.json", b"{\"routes\": [{\"target_port\": 9}]}")
        not_object = self.file("array.json", b"[1, 2]")
        with open(good, "rb") as f:
            bom = self.file("bom.json", b"\xef\xbb\xbf" + f.read())
        listen = free_port()
        clash = write_config(d, listen, [{"target_port": free_port()}], "clash.json")
        malformed = [
            # (what, text, where the parser stopped and what it says)
            ("trailing comma in an array", b'{"listen_port":21360,"routes":[{"target_port":21001},]}',
             "line 1, column 54: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"),
            ("trailing comma in the object", b'{"listen_port":21360,"routes":[{"target_port":21001}],}',
             "line 1, column 55: syntax error while parsing object key - unexpected '}'; expected string literal"),
            ("text after the object", b'{"listen_port":21360,"routes":[{"target_port":21001}]} trailing',
             "line 1, column 58: syntax error while parsing value - invalid literal"),
            ("unquoted key", b'{listen_port:21360,"routes":[{"target_port":21001}]}',
             "line 1, column 2: syntax error while parsing object key - invalid literal"),
            ("missing comma on a later line", b'{\n  "listen_port": 21360,\n  "routes": [{"target_port": 21001}]\n'
             b'  "per_request": true\n}', "line 4, column 15: syntax error while parsing object - unexpected string "
             "literal; expected '}'"),
        ]
        cases = [
            # (what, arguments, exit code, text the line must contain)
            ("missing file", ["run", missing], 2, f"'{missing}': no such file or directory"),
            ("missing file, --check", ["--check", missing], 2, "no such file or directory"),
            ("directory", ["run", d], 2, f"'{d}': is a directory"),
            ("fifo", ["run", fifo], 2, "is not a regular file"),
            # Reading this file fails even for root (unlike a file without read permission).
            ("unreadable", ["run", "/proc/self/mem"], 2, "'/proc/self/mem': input/output error"),
            ("oversized", ["run", big], 2, "larger than 1048576 bytes (1048578 bytes)"),
            ("binary", ["run", binary], 2, f"is not text: NUL byte at offset {binary_text.index(0)}"),
            ("not UTF-8", ["run", latin1], 2, f"is not text: invalid UTF-8 at offset {latin1_text.index(0xe9)}"),
            ("empty", ["--check", empty], 2, "is empty"),
            ("byte-order mark", ["run", bom], 2, f"configuration file '{bom}': begins with a UTF-8 byte-order mark"),
            ("byte-order mark, --check", ["--check", bom], 2, "begins with a UTF-8 byte-order mark"),
            ("admin port is listen_port", ["run", clash, "--admin", str(listen)], 2,
             f"cannot start the proxy: --admin port {listen} is the configuration's listen_port too"),
            ("admin port is listen_port, --check", ["--check", clash, "--admin", f"127.0.0.1:{listen}"], 2,
             f"check failed: configuration file '{clash}': --admin port {listen} is the configuration's "
             "listen_port too"),
            ("--admin of --check, bad address", ["--check", clash, "--admin", "localhost:1"], 2,
             "'localhost' is not an IPv4 address"),
            ("library refuses the configuration", ["run", no_port], 1,
             "cannot start the proxy: listen_port required"),
            ("library refuses, --check", ["--check", not_object], 1, "check failed: configuration file"),
            ("port in use", ["run", in_use], 1, f"bind port {busy_port} failed (in use?)"),
            ("admin port in use", ["run", good, "--admin", f"127.0.0.1:{busy_port}"], 3,
             f"admin endpoint: cannot listen on 127.0.0.1:{busy_port}: Address already in use"),
            ("admin name instead of address", ["run", good, "--admin", "localhost:9100"], 2,
             "'localhost' is not an IPv4 address"),
            ("admin IPv6", ["run", good, "--admin", "[::1]:9100"], 2, "is not an IPv4 address"),
            ("admin port too large", ["run", good, "--admin", "127.0.0.1:70000"], 2,
             "'70000' is not a port number"),
            ("admin without value", ["run", good, "--admin"], 2, "--admin"),
            ("unknown flag", ["run", good, "--bogus"], 2, "--bogus"),
            ("unknown top-level flag", ["--verbose"], 2, "--verbose"),
            ("unknown command", ["serve", good], 2, "serve"),
            ("no command", [], 2, "nothing to do"),
            ("run without file", ["run"], 2, "config is required"),
            ("two files", ["run", good, good], 2, "not expected"),
            ("--check with run", ["--check", good, "run", good], 2, "excludes"),
        ]
        for number, (what, text, reason) in enumerate(malformed):
            path = self.file(f"malformed{number}.json", text)
            # Refused before the library sees the text, by run and --check alike.
            for command in (["run", path], ["--check", path]):
                cases.append((f"{what}, {command[0]}", command, 2,
                              f"configuration file '{path}': not valid JSON: {reason}"))
        for what, args, code, text in cases:
            with self.subTest(what):
                self.assert_refused(args, code, text, what)

    def assert_refused(self, args, code, text, what):
        result = subprocess.run([BINARY] + args, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=WAIT_SECONDS, text=True, errors="replace")
        self.assertEqual(result.returncode, code, f"{what}: {result.stderr}")
        self.assert_one_clean_line(result.stderr, what)
        self.assertIn(text, result.stderr, what)
        self.assertEqual(result.stdout, "", what)

    @unittest.skipIf(os.geteuid() == 0, "root reads files whatever their mode; /proc/self/mem covers a read failure")
    def test_file_without_read_permission(self):
        secret = self.file("secret.json", b"{}")
        os.chmod(secret, 0)
        self.assert_refused(["run", secret], 2, f"'{secret}': permission denied", "no read permission")


def check(*args):
    return subprocess.run([BINARY, "--check", *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=WAIT_SECONDS, text=True)


class CheckTest(HostTestCase):
    def test_check_binds_no_configured_port_and_says_whether_they_are_free(self):
        backend = self.start_backend()
        port = free_port()
        config = write_config(self.dir.name, port, [{"path_prefix": "/", "target_port": backend.ports[0]}])
        result = check(config)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.splitlines(), [
            f"quorvel-proxy: would listen on 0.0.0.0:{port} (plain HTTP)",
            f"quorvel-proxy: route 0: host *, prefix / -> 127.0.0.1:{backend.ports[0]}",
            f"quorvel-proxy: ports: listen_port {port} free now",
            f"quorvel-proxy: check passed: configuration file '{config}' is valid: the proxy started with it on "
            "other ports and was stopped again"])

        # The file of a running proxy checks as valid; that its port is taken is information,
        # a failure only when asked for.
        host = self.start_host(["run", config])
        host.wait_text(r"running; SIGINT or SIGTERM stops it")
        result = check(config)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.splitlines()
        self.assertTrue(lines[-2].startswith(f"quorvel-proxy: ports: listen_port {port} not free now (address already "
                                             "in use) (information only"), lines[-2])
        self.assertIn("check passed", lines[-1])
        result = check(config, "--require-free-ports")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.splitlines()[-1], f"quorvel-proxy: check failed: configuration file '{config}':"
                                                         " a configured port is not free (--require-free-ports)")
        # The running proxy was not disturbed.
        status, headers, _ = http_get(port, "/after-the-checks")
        self.assertEqual((status, headers["x-backend-port"]), (200, str(backend.ports[0])))
        host.process.send_signal(signal.SIGTERM)
        self.assertEqual(host.finish()[0], 0)

    def test_a_configuration_fault_still_fails_the_check(self):
        # Only the bind is left out: what the library refuses, the check refuses.
        config = write_config(self.dir.name, free_port(), [{"path_prefix": "/api"}])
        result = check(config)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assert_one_clean_line(result.stderr, "route without port")
        self.assertIn(f"check failed: configuration file '{config}': route 0: target_port required", result.stderr)

    def test_check_reports_tls_and_the_redirect_port(self):
        cert, key = (os.path.join(self.dir.name, name) for name in ("server.pem", "server.key"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "1", "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=WAIT_SECONDS)
        port, redirect = free_port(), free_port()
        path = os.path.join(self.dir.name, "tls.json")

        def write(redirect_port):
            with open(path, "w") as f:
                json.dump({"listen_port": port, "tls_cert": cert, "tls_key": key, "http_redirect_port": redirect_port,
                           "routes": [{"path_prefix": "/", "target_port": free_port()}]}, f)

        write(redirect)
        busy, busy_port = held_port()
        self.addCleanup(busy.close)
        result = check(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.splitlines()[:2], [
            f"quorvel-proxy: would listen on 0.0.0.0:{port} (TLS)",
            f"quorvel-proxy: would redirect plain HTTP on 0.0.0.0:{redirect} to https on port {port}"])
        self.assertIn(f"ports: listen_port {port} free now; http_redirect_port {redirect} free now\n", result.stderr)

        # The same port twice fails every start, whatever else holds it.
        write(port)
        result = check(path)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"http_redirect_port and listen_port are both port {port}; a start fails with "
                      f"'bind port {port} failed (in use?)'", result.stderr)

        write(redirect)
        os.remove(key)
        result = check(path)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assert_one_clean_line(result.stderr, "missing key")
        self.assertIn(f"cannot load private key: {key}", result.stderr)

    def test_check_lists_the_sites_and_warns_about_names_their_certificates_do_not_cover(self):
        path, top, a, b = sites_config(self.dir.name, free_port(), free_port())
        result = check(path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"site (other names): {top}, expires {certificate_end(top)}\n", result.stderr)
        self.assertIn(f"site a.test, x.w.test: {a}, expires {certificate_end(a)}\n", result.stderr)
        self.assertIn(f"site b.test, c.test, *.w2.test: {b}, expires {certificate_end(b)}\n", result.stderr)
        warnings = [line for line in result.stderr.splitlines() if "is not a name of its certificate" in line]
        self.assertEqual(warnings, [
            f"quorvel-proxy: warning: tls_sites: {name} is not a name of its certificate {b} (clients that check "
            "names will refuse it)" for name in ("c.test", "*.w2.test")])
        self.assertNotIn("unknown key", result.stderr)

    def test_warns_about_unknown_keys_and_ports_out_of_range_without_failing(self):
        port = free_port()
        config = {
            "#": "a comment", "#listen_port": "comments are not keys",
            "listen_port": port + 65536, "per_requests": True, "backend_idle_msec": 10,
            "routes": [
                {"path_prefx": "/", "target_port": 70001},
                {"targets": [{"target_ip": "127.0.0.1", "target_port": 9001, "wieght": 2}],
                 "balance": "round_robin", "max_fails": 1, "fail_timeout_ms": 10000,
                 "health_check": {"path": "/", "intervl_ms": 500, "timeout_ms": 100}, "color": "red"},
            ],
            "workers": 2, "listen_address": "0.0.0.0",
        }
        path = os.path.join(self.dir.name, "typos.json")
        with open(path, "w") as f:
            json.dump(config, f)
        result = check(path)
        warnings = sorted(line for line in result.stderr.splitlines() if "warning:" in line)
        expected = sorted("quorvel-proxy: warning: " + text for text in [
            f"listen_port {port + 65536} is above 65535: the proxy uses its low 16 bits, port {port}",
            "unknown key 'per_requests', which the proxy ignores (did you mean 'per_request'?)",
            "unknown key 'backend_idle_msec', which the proxy ignores (did you mean 'backend_idle_ms'?)",
            "unknown key 'routes[0].path_prefx', which the proxy ignores (did you mean 'path_prefix'?)",
            "routes[0].target_port 70001 is above 65535: the proxy uses its low 16 bits, port 4465",
            "unknown key 'routes[1].targets[0].wieght', which the proxy ignores (did you mean 'weight'?)",
            "unknown key 'routes[1].health_check.intervl_ms', which the proxy ignores (did you mean 'interval_ms'?)",
            "unknown key 'routes[1].color', which the proxy ignores",
        ])
        self.assertEqual(warnings, expected, result.stderr)
        # Warnings only: whether the check passes is the library's to say. (This library may not
        # know every key above yet; it ignores those it does not.)
        self.assertIn(f"would listen on 0.0.0.0:{port} (plain HTTP; listen_port {port + 65536} is above 65535: its "
                      "low 16 bits are bound)", result.stderr)

    def test_an_admin_port_beside_the_proxy_passes(self):
        # The same number on another address of the proxy, or another number, takes nothing of its.
        listen = free_port()
        path = os.path.join(self.dir.name, "apart.json")
        with open(path, "w") as f:
            json.dump({"listen_port": listen, "listen_address": "127.0.0.2", "routes": [{"target_port": 9}]}, f)
        for admin in (f"127.0.0.1:{listen}", str(free_port())):
            with self.subTest(admin):
                result = check(path, "--admin", admin)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("check passed", result.stderr)

    def test_warns_about_backend_addresses_the_proxy_cannot_connect_to(self):
        not_address = ("is not an IPv4 or IPv6 address, and the proxy looks up no names: the proxy connects to nothing "
                       "there and answers every request of the route with 502 backend connection failed")
        brackets = ("brackets are not part of an IPv6 address (write '::1'): the proxy connects to nothing there and "
                    "answers every request of the route with 502 backend connection failed")
        cases = [
            # (route, expected warnings)
            ({"target_ip": "127.0.0.1", "target_port": 9}, []),
            ({"target_ip": "::1", "target_port": 9}, []),
            ({"target_ip": "localhost", "target_port": 9}, [f"routes[0].target_ip 'localhost' {not_address}"]),
            ({"target_ip": "backend.internal", "target_port": 9},
             [f"routes[0].target_ip 'backend.internal' {not_address}"]),
            ({"target_ip": "[::1]", "target_port": 9}, [f"routes[0].target_ip '[::1]': {brackets}"]),
            ({"target_ip": "127.0.0.1:9", "target_port": 9}, [f"routes[0].target_ip '127.0.0.1:9' {not_address}"]),
            ({"targets": [{"target_ip": "::1", "target_port": 9}, {"target_ip": "[::1]", "target_port": 10}]},
             [f"routes[0].targets[1].target_ip '[::1]': {brackets}"]),
        ]
        path = os.path.join(self.dir.name, "targets.json")
        for route, expected in cases:
            with self.subTest(route=route):
                with open(path, "w") as f:
                    json.dump({"listen_port": free_port(), "routes": [route]}, f)
                result = check(path)
                warnings = [line for line in result.stderr.splitlines() if "warning:" in line]
                self.assertEqual(warnings, ["quorvel-proxy: warning: " + text for text in expected], result.stderr)
                # Warnings only: the library takes these, as a start would.
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_help_describes_the_check(self):
        result = subprocess.run([BINARY, "--help"], capture_output=True, timeout=WAIT_SECONDS, text=True)
        self.assertEqual(result.returncode, 0)
        self.assertIn("--check", result.stdout)
        self.assertIn("--require-free-ports", result.stdout)


class RunTest(HostTestCase):
    """run serves until SIGINT or SIGTERM, then stops and exits 0."""

    def test_serves_until_a_signal(self):
        backend = self.start_backend()
        cases = [("SIGTERM", signal.SIGTERM, False), ("SIGINT", signal.SIGINT, False),
                 ("SIGINT ignored by the parent, as for a shell's background job", signal.SIGINT, True)]
        for what, signal_number, ignored in cases:
            with self.subTest(what):
                port = free_port()
                config = write_config(self.dir.name, port, [{"path_prefix": "/", "target_port": backend.ports[0]}])
                host = self.start_host(["run", config], ignore_sigint=ignored)
                host.wait_text(r"running; SIGINT or SIGTERM stops it")
                self.assertIn(f"listening on 0.0.0.0:{port} (plain HTTP)", host.text)
                self.assertIn(f"route 0: host *, prefix / -> 127.0.0.1:{backend.ports[0]}", host.text)
                status, headers, body = http_get(port, "/hello")
                self.assertEqual(status, 200)
                self.assertEqual(headers["x-backend-port"], str(backend.ports[0]))
                self.assertIn(b"X-Forwarded-For: 127.0.0.1\r\n", body)
                host.process.send_signal(signal_number)
                code, stderr = host.finish()
                self.assertEqual(code, 0, stderr)
                self.assertIn(f"{signal_number.name} received, stopping", stderr)
                self.assertEqual(stderr.splitlines()[-1], "quorvel-proxy: stopped")


    def test_start_line_names_the_port_really_bound(self):
        backend = self.start_backend()
        port = free_port()
        cases = [
            # (configured listen_port, the note the start line must carry, or None to read the port from it)
            (port + 65536, f"; listen_port {port + 65536} is above 65535: its low 16 bits are bound"),
            (0, "; listen_port 0: the system picked the port"),
            (port, ""),
        ]
        for configured, note in cases:
            with self.subTest(configured=configured):
                config = write_config(self.dir.name, configured, [{"target_port": backend.ports[0]}])
                host = self.start_host(["run", config, "--admin", "127.0.0.1:0"])
                (bound,) = host.wait_text(rf"listening on 0\.0\.0\.0:(\d+) \(plain HTTP{re.escape(note)}\)\n")
                if configured != 0:
                    self.assertEqual(int(bound), port)
                # The port named is the one that answers, and not the admin endpoint's.
                self.assertNotEqual(int(bound), host.admin_port())
                status, headers, _ = http_get(int(bound), "/")
                self.assertEqual((status, headers["x-backend-port"]), (200, str(backend.ports[0])))
                host.process.send_signal(signal.SIGTERM)
                self.assertEqual(host.finish()[0], 0)


class ReloadTest(HostTestCase):
    """SIGHUP reads the configuration file again and hands it to proxy_reload; a refused file
    leaves the running configuration."""

    def test_sighup_reloads_the_file_and_a_refused_one_changes_nothing(self):
        backend = self.start_backend(2)
        port = free_port()
        first, second = ([{"path_prefix": "/", "target_port": p}] for p in backend.ports)
        config = write_config(self.dir.name, port, first)
        host = self.start_host(["run", config])
        host.wait_text(r"running; SIGINT or SIGTERM stops it, SIGHUP reloads the configuration file")
        self.assertEqual(http_get(port, "/")[1]["x-backend-port"], str(backend.ports[0]))

        write_config(self.dir.name, port, second)
        host.process.send_signal(signal.SIGHUP)
        host.wait_text(r"quorvel-proxy: reloaded\n")
        self.assertEqual(http_get(port, "/")[1]["x-backend-port"], str(backend.ports[1]))

        cases = [(lambda: write_config(self.dir.name, port + 1, first), "reload cannot change listen_port"),
                 (lambda: os.remove(config), f"configuration file '{config}': no such file or directory")]
        for count, (change, reason) in enumerate(cases, 1):
            change()
            host.process.send_signal(signal.SIGHUP)
            host.wait_text(r"kept the running configuration\n", count)
            self.assertIn(f"quorvel-proxy: reload failed: {reason}; kept the running configuration\n", host.text)
            self.assertEqual(http_get(port, "/")[1]["x-backend-port"], str(backend.ports[1]))
        host.process.send_signal(signal.SIGTERM)
        code, stderr = host.finish()
        self.assertEqual(code, 0, stderr)


    def test_sighup_refuses_what_a_start_refuses_and_the_admin_endpoint_counts_reloads(self):
        backend = self.start_backend()
        port = free_port()
        route = [{"path_prefix": "/", "target_port": backend.ports[0]}]
        config = write_config(self.dir.name, port, route)
        host = self.start_host(["run", config, "--admin", "127.0.0.1:0"])
        admin = host.admin_port()
        good = json.dumps({"listen_port": port, "routes": route}).encode()
        faulty = [
            # (what, file content) that a lenient reader would take
            ("trailing comma", good[:-2] + b",]}"),
            ("comment", b"// the proxy\n" + good),
            ("two objects", good + good),
            ("byte-order mark", b"\xef\xbb\xbf" + good),
        ]

        def reload_counts():
            report = json.loads(http_get(admin, "/status")[2])
            return report["reloads_total"], report["reload_failures_total"], report["last_reload_failure"]

        self.assertEqual(reload_counts(), (0, 0, ""))
        for count, (what, text) in enumerate(faulty, 1):
            with self.subTest(what):
                with open(config, "wb") as f:
                    f.write(text)
                # The reason is the one --check gives for the same file, word for word.
                checked = check(config)
                self.assertEqual(checked.returncode, 2, checked.stderr)
                reason = checked.stderr.strip().removeprefix("quorvel-proxy: ")
                before = time.time()
                host.process.send_signal(signal.SIGHUP)
                host.wait_text(r"kept the running configuration\n", count)
                self.assertIn(f"quorvel-proxy: reload failed: {reason}; kept the running configuration\n", host.text)
                self.assertEqual(reload_counts(), (0, count, reason))
                report = json.loads(http_get(admin, "/status")[2])
                self.assertLessEqual(abs(report["last_reload_failure_time"] - before), 5)
                self.assertEqual(http_get(port, "/")[0], 200)

        with open(config, "wb") as f:
            f.write(good)
        host.process.send_signal(signal.SIGHUP)
        host.wait_text(r"quorvel-proxy: reloaded\n")
        self.assertEqual(reload_counts()[:2], (1, len(faulty)))
        _, samples = parse_exposition(http_get(admin, "/metrics")[2].decode())
        values = {name: (labels, value) for name, labels, value in samples}
        self.assertEqual(values["quorvel_proxy_reloads_total"], ({}, 1))
        self.assertEqual(values["quorvel_proxy_reload_failures_total"], ({}, len(faulty)))
        self.assertEqual(values["quorvel_proxy_last_reload_failure_info"], ({"message": reload_counts()[2]}, 1))
        self.assertEqual(values["quorvel_proxy_last_reload_failure_timestamp_seconds"][1],
                         json.loads(http_get(admin, "/status")[2])["last_reload_failure_time"])
        host.process.send_signal(signal.SIGTERM)
        self.assertEqual(host.finish()[0], 0)


def wait_log_lines(path, count):
    """The access log's lines once it has count of them (WAIT_SECONDS at most)."""
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        lines = []
        if os.path.exists(path):
            with open(path) as f:
                lines = f.read().splitlines()
        if len(lines) >= count or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


class AccessLogTest(HostTestCase):
    """--access-log writes the combined log beside the configuration; SIGUSR1 reopens it after a
    rotation without a lost line; /metrics counts its dropped lines."""

    def test_access_log_option_rotation_and_metric(self):
        backend = self.start_backend()
        port = free_port()
        config = write_config(self.dir.name, port, [{"target_port": backend.ports[0]}])
        log = os.path.join(self.dir.name, "access.log")
        host = self.start_host(["run", config, "--access-log", log, "--admin", "127.0.0.1:0"])
        admin = host.admin_port()
        for i in range(5):
            self.assertEqual(http_get(port, f"/before{i}")[0], 200)
        self.assertEqual(len(wait_log_lines(log, 5)), 5)
        os.rename(log, log + ".1")
        host.process.send_signal(signal.SIGUSR1)
        host.wait_text(r"quorvel-proxy: access log reopened\n")
        for i in range(5):
            self.assertEqual(http_get(port, f"/after{i}")[0], 200)
        # A SIGHUP keeps the option's path.
        host.process.send_signal(signal.SIGHUP)
        host.wait_text(r"quorvel-proxy: reloaded\n")
        self.assertEqual(http_get(port, "/reloaded")[0], 200)
        after = wait_log_lines(log, 6)
        with open(log + ".1") as f:
            before = f.read().splitlines()
        targets = [re.match(r'^127\.0\.0\.1 - - \[[^]]+\] "GET (\S+) HTTP/1\.1" 200 \d+ "-" "[^"]*"$', line).group(1)
                   for line in before + after]
        self.assertEqual(sorted(targets), sorted([f"/before{i}" for i in range(5)] + [f"/after{i}" for i in range(5)] +
                                                 ["/reloaded"]))
        self.assertTrue(all(t.startswith("/before") for t in targets[:5]), before)
        types, samples = parse_exposition(http_get(admin, "/metrics")[2].decode())
        self.assertEqual(types["quorvel_proxy_access_log_dropped_total"], "counter")
        self.assertIn(("quorvel_proxy_access_log_dropped_total", {}, 0), samples)
        self.assertEqual(json.loads(http_get(admin, "/status")[2])["access_log_dropped"], 0)
        host.process.send_signal(signal.SIGTERM)
        code, stderr = host.finish()
        self.assertEqual(code, 0, stderr)

    def test_an_unusable_path_is_refused(self):
        config = write_config(self.dir.name, free_port(), [{"target_port": free_port()}])
        cases = [("", "the path is empty"),
                 ('a"b', "the path may not hold a quote, a backslash or a control character"),
                 (os.path.join(self.dir.name, "none", "access.log"), None)]
        for path, reason in cases:
            result = subprocess.run([BINARY, "run", config, "--access-log", path], stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=WAIT_SECONDS, text=True)
            if reason is not None:
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr, f"quorvel-proxy: --access-log {path}: {reason}\n")
            else:
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"cannot start the proxy: access_log: cannot open {path}: No such file or directory",
                              result.stderr)


class SlowStopTest(HostTestCase):
    """A client that never finishes its request head keeps proxy_stop draining for about 5 s."""

    def start_with_stuck_client(self):
        backend = self.start_backend()
        port = free_port()
        config = write_config(self.dir.name, port, [{"path_prefix": "/", "target_port": backend.ports[0]}])
        host = self.start_host(["run", config, "--admin", "127.0.0.1:0"])
        admin = host.admin_port()
        stuck = socket.create_connection(("127.0.0.1", port), timeout=WAIT_SECONDS)
        self.addCleanup(stuck.close)
        stuck.sendall(b"GET / HTTP/1.1\r\nHost: stuck\r\n")
        deadline = time.monotonic() + WAIT_SECONDS
        while json.loads(http_get(admin, "/status")[2])["active_connections"] != 1:
            self.assertLess(time.monotonic(), deadline, "the stuck connection was never counted")
            time.sleep(0.05)
        return host

    def test_second_sigint_exits_at_once(self):
        host = self.start_with_stuck_client()
        host.process.send_signal(signal.SIGINT)
        host.wait_text(r"SIGINT received, stopping \(a second SIGINT exits at once\)\n")
        host.process.send_signal(signal.SIGINT)
        code, stderr = host.finish()
        self.assertEqual(code, 130, stderr)
        self.assertIn("second SIGINT: exiting without waiting for open connections", stderr)
        # The stop had not finished: the escape, not the end of the drain, ended the program.
        self.assertNotIn("quorvel-proxy: stopped", stderr)

    def test_sigterm_during_the_stop_lets_it_finish(self):
        host = self.start_with_stuck_client()
        host.process.send_signal(signal.SIGTERM)
        # No SIGINT came before: the one that cuts the stop short is the first.
        host.wait_text(r"SIGTERM received, stopping \(a SIGINT exits at once\)\n")
        host.process.send_signal(signal.SIGTERM)
        host.wait_text(r"already stopping; SIGINT exits at once")
        code, stderr = host.finish(DRAIN_BOUND_SECONDS)
        self.assertEqual(code, 0, stderr)
        self.assertEqual(stderr.splitlines()[-1], "quorvel-proxy: stopped")


def unescape_label(text, at):
    """Reads a label value that starts after its opening quote; returns (value, index after the closing quote)."""
    value = ""
    while True:
        c = text[at]
        if c == '"':
            return value, at + 1
        if c == "\\":
            escaped = text[at + 1]
            if escaped not in '\\"n':
                raise ValueError(f"bad escape \\{escaped} in {text!r}")
            value += "\n" if escaped == "n" else escaped
            at += 2
            continue
        value += c
        at += 1


def parse_exposition(text):
    """The Prometheus text format, strictly: returns ({family: type}, [(name, labels dict, value)])."""
    types, helps, samples = {}, set(), []
    name_re = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
    for line in text.split("\n")[:-1]:
        if line.startswith("# HELP "):
            helps.add(re.match(rf"# HELP ({name_re}) \S", line).group(1))
            continue
        if line.startswith("# TYPE "):
            m = re.fullmatch(rf"# TYPE ({name_re}) (counter|gauge)", line)
            assert m, line
            assert m.group(1) in helps, f"TYPE before HELP: {line}"
            types[m.group(1)] = m.group(2)
            continue
        m = re.match(rf"({name_re})", line)
        name, at, labels = m.group(1), m.end(), {}
        assert name in types, f"sample before its TYPE: {line}"
        if line[at] == "{":
            at += 1
            while line[at] != "}":
                key = re.match(rf"({name_re})=\"", line[at:])
                value, at = unescape_label(line, at + key.end())
                assert key.group(1) not in labels, line
                labels[key.group(1)] = value
                if line[at] == ",":
                    at += 1
            at += 1
        assert line[at] == " ", line
        samples.append((name, labels, int(line[at + 1:])))
    assert text.endswith("\n")
    return types, samples


class AdminTest(HostTestCase):
    """GET /status and GET /metrics on --admin, 404 elsewhere, never in the proxy's way."""

    # Route texts are stored as written inside the configuration's JSON strings; json.dumps
    # escapes these, and the report shows them escaped again, so they parse back to the same.
    QUOTE_HOST = 'q"h\\'
    NEWLINE_HOST = "line\nbreak"

    def setUp(self):
        super().setUp()
        self.backend = self.start_backend()
        self.port = free_port()
        routes = [
            {"path_prefix": "/", "target_port": self.backend.ports[0]},
            {"host": self.QUOTE_HOST, "path_prefix": "/", "target_port": self.backend.ports[0]},
            {"host": self.NEWLINE_HOST, "path_prefix": "/", "target_port": self.backend.ports[0]},
            {"path_prefix": "/down", "target_port": free_port()},
        ]
        config = write_config(self.dir.name, self.port, routes)
        self.host = self.start_host(["run", config, "--admin", "127.0.0.1:0"])
        self.admin = self.host.admin_port()
        self.assertIn("route 2: host line\\nbreak, prefix / ->", self.host.text)

    def test_a_second_program_cannot_take_the_admin_port(self):
        # Had the endpoint SO_REUSEPORT, the second program would listen too and the kernel would
        # hand it part of the first one's requests.
        other_port = free_port()
        config = write_config(self.dir.name, other_port, [{"target_port": self.backend.ports[0]}], "second.json")
        result = subprocess.run([BINARY, "run", config, "--admin", f"127.0.0.1:{self.admin}"], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=WAIT_SECONDS, text=True)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(result.stderr, f"quorvel-proxy: admin endpoint: cannot listen on 127.0.0.1:{self.admin}: "
                                        "Address already in use\n")
        # Every request still reaches the first program.
        for _ in range(20):
            status, _, body = http_get(self.admin, "/status")
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["listen_port"], self.port)
        self.assertIsNone(self.host.process.poll())

    def test_status_lists_the_sites_with_their_expiry_and_a_reload_shows_a_rotation(self):
        port = free_port()
        path, top, a, b = sites_config(self.dir.name, port, self.backend.ports[0])
        host = self.start_host(["run", path, "--admin", "127.0.0.1:0"])
        admin = host.admin_port()
        self.assertIn(f"site a.test, x.w.test: {a}, expires {certificate_end(a)}", host.text)
        status, _, body = http_get(admin, "/status")
        self.assertEqual(status, 200)
        sites = json.loads(body)["sites"]
        self.assertEqual([site["server_names"] for site in sites], [[], ["a.test", "x.w.test"],
                                                                     ["b.test", "c.test", "*.w2.test"]])
        self.assertEqual([site["not_after"] for site in sites], [certificate_end(c) for c in (top, a, b)])
        # A new certificate for a under the same path: the reload shows its date.
        os.rename(make_site_certificate(self.dir.name, "a-new", ["a.test", "*.w.test"], days=3)[0], a)
        os.rename(os.path.join(self.dir.name, "a-new.key"), os.path.join(self.dir.name, "a.key"))
        host.process.send_signal(signal.SIGHUP)
        host.wait_text("reloaded")
        sites = json.loads(http_get(admin, "/status")[2])["sites"]
        self.assertEqual(sites[1]["not_after"], certificate_end(a))
        # Without tls_sites the report has no such member.
        self.assertNotIn("sites", json.loads(http_get(self.admin, "/status")[2]))

    def test_status_and_metrics_show_the_counters(self):
        self.assertEqual(http_get(self.port, "/one")[0], 200)
        self.assertEqual(http_get(self.port, "/two")[0], 200)
        self.assertEqual(http_get(self.port, "/down/x")[0], 502)
        # The report and the metrics below are two reads: both must see the sessions over.
        self.assertTrue(proxy_idle(self.admin), "the sessions did not end")

        status, headers, body = http_get(self.admin, "/status")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        report = json.loads(body)
        self.assertEqual(report["running"], 1)
        self.assertEqual(report["listen_port"], self.port)
        self.assertEqual(report["total_connections"], 3)
        self.assertEqual([r["host"] for r in report["routes"]], ["", self.QUOTE_HOST, self.NEWLINE_HOST, ""])
        self.assertEqual([r["hits"] for r in report["routes"]], [2, 0, 0, 0])
        self.assertEqual([r["errors"] for r in report["routes"]], [0, 0, 0, 1])

        status, headers, body = http_get(self.admin, "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["content-type"].startswith("text/plain; version=0.0.4"), headers["content-type"])
        text = body.decode()
        types, samples = parse_exposition(text)
        self.assertEqual(types, {
            "quorvel_proxy_running": "gauge",
            "quorvel_proxy_active_connections": "gauge",
            "quorvel_proxy_connections_total": "counter",
            "quorvel_proxy_route_hits_total": "counter",
            "quorvel_proxy_route_errors_total": "counter",
            # No reload yet: the counts are there, the last failure is not.
            "quorvel_proxy_reloads_total": "counter",
            "quorvel_proxy_reload_failures_total": "counter",
        })
        values = {(name, tuple(sorted(labels.items()))): value for name, labels, value in samples}
        self.assertEqual(len(values), len(samples), "every series is unique")
        self.assertEqual(values[("quorvel_proxy_running", ())], 1)
        self.assertEqual(values[("quorvel_proxy_active_connections", ())], report["active_connections"])
        self.assertEqual(values[("quorvel_proxy_connections_total", ())], 3)
        for family, key in (("quorvel_proxy_route_hits_total", "hits"), ("quorvel_proxy_route_errors_total", "errors")):
            rows = sorted((int(labels["route"]), labels, value) for name, labels, value in samples if name == family)
            self.assertEqual(len(rows), 4, family)
            for (index, labels, value), route in zip(rows, report["routes"]):
                self.assertEqual(labels["host"], route["host"], family)
                self.assertEqual(labels["prefix"], route["path_prefix"], family)
                self.assertEqual(labels["backend"], f"{route['target_ip']}:{route['target_port']}", family)
                self.assertEqual(value, route[key], family)
        # The escapes as they stand in the text.
        self.assertIn('host="q\\"h\\\\"', text)
        self.assertIn('host="line\\nbreak"', text)

    def test_root_serves_the_self_contained_status_page(self):
        status, headers, body = http_get(self.admin, "/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        policy = headers["content-security-policy"]
        self.assertIn("default-src 'none'", policy)
        self.assertIn("connect-src 'self'", policy)
        page = body.decode()
        self.assertTrue(page.startswith("<!DOCTYPE html>"))
        self.assertIn('fetch("status"', page)
        # Nothing is loaded from elsewhere: no external script, style sheet, image or font.
        for outside in ("src=", "http://", "https://", "@import", "url("):
            self.assertNotIn(outside, page)
        # The footer names the libraries as --version does, from the same run-time call.
        version = subprocess.run([BINARY, "--version"], capture_output=True, text=True, check=True).stdout
        libraries = re.search(r"\((Mbed TLS 3\.6\.\d+, llhttp 9\.\d+\.\d+)\)", version)
        self.assertIsNotNone(libraries, version)
        self.assertIn('<footer id="versions">' + libraries.group(1) + "</footer>", page)

    def test_unknown_paths_are_404(self):
        for path in ("/nope", "/index.html", "/status/extra", "/metrics.txt", "/STATUS"):
            with self.subTest(path):
                status, headers, body = http_get(self.admin, path)
                self.assertEqual(status, 404)
                self.assertIn(b"not found", body)

    def test_idle_admin_clients_do_not_hold_up_the_proxy_or_the_endpoint(self):
        idle = []
        for partial in (b"", b"GET /status HTTP/1.1\r\n", b"GET /met"):
            s = socket.create_connection(("127.0.0.1", self.admin), timeout=WAIT_SECONDS)
            self.addCleanup(s.close)
            s.sendall(partial)
            idle.append(s)
        self.assertEqual(http_get(self.port, "/through")[0], 200)
        status, _, body = http_get(self.admin, "/status")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["routes"][0]["hits"], 1)
        self.host.process.send_signal(signal.SIGTERM)
        code, stderr = self.host.finish(DRAIN_BOUND_SECONDS)
        self.assertEqual(code, 0, stderr)


class WatchTest(HostTestCase):
    def start(self, stderr_fd=None):
        backend = self.start_backend()
        self.port = free_port()
        config = write_config(self.dir.name, self.port, [{"path_prefix": "/", "target_port": backend.ports[0]}])
        return self.start_host(["run", config, "--watch"], stderr_fd=stderr_fd)

    def test_without_a_terminal_prints_one_json_line_per_interval(self):
        host = self.start()
        host.wait_text(r"running; SIGINT or SIGTERM stops it")
        self.assertEqual(http_get(self.port, "/")[0], 200)
        lines = host.wait_text(r"(?m)^\{.*\}$", count=3)
        reports = [json.loads(line) for line in lines]
        self.assertTrue(all(r["running"] == 1 and r["listen_port"] == self.port for r in reports))
        self.assertEqual(reports[-1]["routes"][0]["hits"], 1)
        # The same text as GET /status, with the reload members.
        self.assertEqual((reports[-1]["reloads_total"], reports[-1]["reload_failures_total"]), (0, 0))
        host.process.send_signal(signal.SIGTERM)
        code, stderr = host.finish()
        self.assertEqual(code, 0, stderr)

    def test_admin_endpoint_while_watching(self):
        # The watch loop and the admin server's threads both read the report, which the library
        # renders into one buffer: every answer must still be whole and current.
        backend = self.start_backend()
        port = free_port()
        config = write_config(self.dir.name, port, [{"path_prefix": "/", "target_port": backend.ports[0]}])
        host = self.start_host(["run", config, "--watch", "--admin", "127.0.0.1:0"])
        admin = host.admin_port()
        reports = 0
        # Bounded in time, not in requests: a quiet machine serves thousands in the two seconds
        # the watch takes for its third line.
        deadline = time.monotonic() + 30
        while len(re.findall(r"(?m)^\{.*\}$", host.text)) < 3:
            self.assertEqual(http_get(port, "/")[0], 200)
            status, _, body = http_get(admin, "/status")
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["routes"][0]["hits"], reports + 1)
            self.assertEqual(http_get(admin, "/metrics")[0], 200)
            reports += 1
            self.assertLess(time.monotonic(), deadline, host.text)
        host.process.send_signal(signal.SIGTERM)
        code, stderr = host.finish()
        self.assertEqual(code, 0, stderr)


def read_views(master, want, deadline, on_view=None):
    """Reads a terminal's output until it holds want complete watch views; returns them."""
    output = b""
    clear = b"\x1b[H\x1b[2J"
    while True:
        if time.monotonic() > deadline:
            raise AssertionError(f"no {want} views in:\n{output.decode(errors='replace')}")
        if select.select([master], [], [], 0.2)[0]:
            output += os.read(master, 65536)
        # The text after the last clear may be a view still being written.
        views = [v.decode(errors="replace").replace("\r", "") for v in output.split(clear)[1:-1]]
        if on_view is not None and views:
            on_view(views)
        if len(views) >= want:
            return views


DOC_PORTS = (8480, 8481, 8482, 8489)  # proxy, site backend, api backend, admin in host/README.md


def readme_blocks(kind):
    with open(os.path.join(SOURCE_DIR, "host", "README.md")) as f:
        text = f.read()
    return re.findall(rf"<!-- checked: {kind} -->\n```\w*\n(.*?)```", text, re.S)


def session_steps(block):
    """(command, expected output lines) for each "$ " line of a console block."""
    steps = []
    for line in block.rstrip("\n").split("\n"):
        if line.startswith("$ "):
            steps.append((line[2:], []))
        else:
            steps[-1][1].append(line)
    return steps


def view_line_pattern(line):
    """A watch view line as a pattern: any numbers, any widths of the gaps between columns."""
    pattern = ""
    for token in re.findall(r"\d+(?:\.\d+)?| +|[^\d ]+", line):
        if token[0].isdigit():
            pattern += r"\d+(?:\.\d+)?"
        elif token[0] == " ":
            pattern += " +"
        else:
            pattern += re.escape(token)
    return pattern


class ReadmeTest(HostTestCase):
    """The examples of host/README.md, run in order on free ports instead of the documented ones;
    the documented watch view is also the test of the terminal view."""

    def setUp(self):
        super().setUp()
        # The backends bind ports the system picks and name them; they hold them, so the probes
        # for the proxy's two ports cannot return theirs, only one another's.
        examples = os.path.join(SOURCE_DIR, "examples")
        site, api = (self.start_demo_backend(examples, folder, mount) for folder, mount in (("site", "/"), ("api", "/api/")))
        listen = admin = free_port()
        while admin == listen:
            admin = free_port()
        actual = [listen, site, api, admin]
        self.ports = dict(zip(DOC_PORTS, actual))
        with open(os.path.join(SOURCE_DIR, "examples", "demo.json")) as f:
            config = json.load(f)
        config["listen_port"] = self.ports[config["listen_port"]]
        for route in config["routes"]:
            route["target_port"] = self.ports[route["target_port"]]
        os.makedirs(os.path.join(self.dir.name, "examples"))
        with open(os.path.join(self.dir.name, "examples", "demo.json"), "w") as f:
            json.dump(config, f)
        self.env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(BINARY)) + os.pathsep + os.environ["PATH"])

    def start_demo_backend(self, examples, folder, mount):
        """examples/backend.py on a port the system picks; the port, from its first line."""
        backend = subprocess.Popen([sys.executable, os.path.join(examples, "backend.py"), "0",
                                    os.path.join(examples, folder), mount], stdout=subprocess.PIPE, text=True)
        self.addCleanup(backend.wait, WAIT_SECONDS)
        self.addCleanup(backend.terminate)
        line = backend.stdout.readline()
        backend.stdout.close()
        self.assertTrue(line.startswith("listening on 127.0.0.1:"), line)
        return int(line.rsplit(":", 1)[1])

    def actual_ports(self, text):
        return re.sub(r"\b(8480|8481|8482|8489)\b", lambda m: str(self.ports[int(m.group(1))]), text)

    def wait_idle(self):
        """Waits until the proxy has closed its client connections, so that the report's counters are settled."""
        self.assertTrue(proxy_idle(self.ports[8489]))

    def test_session(self):
        blocks = readme_blocks("session")
        self.assertGreaterEqual(len(blocks), 6)
        host, seen, steps = None, 0, 0
        for block in blocks:
            for command, expected in session_steps(block):
                command, expected = self.actual_ports(command), [self.actual_ports(line) for line in expected]
                steps += 1
                if command.endswith(" &"):
                    args = command[:-2].split()
                    self.assertEqual(args[0], "quorvel-proxy", command)
                    host = self.start_host(args[1:], cwd=self.dir.name)
                    host.wait_text(r"running; SIGINT or SIGTERM stops it")
                    actual = host.text.splitlines()
                    seen = len(actual)
                elif command == "kill -HUP $!":
                    outcomes = len(re.findall(r"reloaded\n|kept the running configuration\n", host.text))
                    host.process.send_signal(signal.SIGHUP)
                    host.wait_text(r"reloaded\n|kept the running configuration\n", outcomes + 1)
                    actual = host.text.splitlines()[seen:]
                    seen += len(actual)
                elif command == "kill -TERM $!":
                    host.process.send_signal(signal.SIGTERM)
                    code, stderr = host.finish()
                    self.assertEqual(code, 0, stderr)
                    actual = stderr.splitlines()[seen:]
                    host = None
                else:
                    if host is not None:
                        self.wait_idle()
                    result = subprocess.run(["bash", "-c", command], cwd=self.dir.name, env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, timeout=WAIT_SECONDS, text=True)
                    actual = result.stdout.splitlines()
                self.assertEqual(actual, expected, command)
        self.assertGreaterEqual(steps, 14)

    def test_watch_view(self):
        (block,) = readme_blocks("watch")
        patterns = [view_line_pattern(line) for line in block.rstrip("\n").split("\n")]
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        host = self.start_host(["run", "examples/demo.json", "--watch"], stderr_fd=slave, cwd=self.dir.name)
        os.close(slave)
        proxy = self.ports[8480]

        sent = []

        def traffic(views):
            if len(views) == 1 and not sent:
                for path in ("/", "/api/orders.json"):
                    self.assertEqual(http_get(proxy, path)[0], 200)
                sent.append(True)

        # The third view comes after the requests, and has rates: a number in the last column
        # of each route line, where the first view shows "-".
        views = read_views(master, 3, time.monotonic() + WAIT_SECONDS, traffic)
        lines = views[2].rstrip("\n").split("\n")
        self.assertEqual(len(lines), len(patterns), views[2])
        for line, pattern in zip(lines, patterns):
            self.assertRegex(line, f"^{pattern}$")
        self.assertRegex(views[2], r"connections: \d+ active, 2 total")
        for index, prefix, port in ((0, "/api/", self.ports[8482]), (1, "/", self.ports[8481])):
            self.assertRegex(views[0], rf"\n{index} +\* +{prefix} +127\.0\.0\.1:{port} +0 +0 +-\n")
            self.assertRegex(views[2], rf"\n{index} +\* +{prefix} +127\.0\.0\.1:{port} +1 +0 +\d+\.\d\n")
        host.process.send_signal(signal.SIGTERM)
        self.assertEqual(host.process.wait(WAIT_SECONDS), 0)


if __name__ == "__main__":
    unittest.main()
