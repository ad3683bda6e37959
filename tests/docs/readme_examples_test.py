"""Checks that README.md tells the truth: its JSON configurations, its C host and its Python
example run against real backends; every start failure of its table is a message the library
has, and each one with an example input is produced by it; each row of its TLS table behaves as
it says; the install commands it shows are the ones the install test runs."""
import contextlib
import ctypes
import http.client
import io
import json
import os
import re
import socket
import ssl
import subprocess
import tempfile
import threading
import unittest

import python_support as support
import quorvel_proxy

SOURCE_DIR = os.environ["QUORVEL_SOURCE_DIR"]


def read_text(path):
    with open(path, encoding="latin-1") as file:
        return file.read()


README = read_text(os.path.join(SOURCE_DIR, "README.md"))
PROCESS_TIMEOUT_S = 30

# Start failures that no configuration text can provoke: they need the system to run out of
# something, or a broken Mbed TLS. Every other row of the table must give an example input.
NOT_PROVOKED = {
    "crypto init failed",
    "drbg seed failed",
    "ssl config defaults failed",
    "session ticket keys failed (-0x%04x)",
    "socket() failed: %s",
    "listen port %d failed",
    "accept thread spawn failed",
    "workers could not be started",
    "backend pool allocation failed",
    "backend pool thread spawn failed",
    "health check thread spawn failed",
    "settings allocation failed",
    "access_log: writer thread spawn failed",
    "access_log: out of memory",
}
# Messages whose %s is a word of the library's own rather than a text of the input.
OWN_WORDS = {
    "tls_ciphersuites: no suite usable with the certificate's %s key": ["EC", "RSA"],
    "tls_sites[%d]: tls_ciphersuites: no suite usable with the certificate's %s key": ["EC", "RSA"],
    "access_log: cannot open %s: %s": ["No such file or directory"],
    "%s must be a whole number from %d to %d": ["http2_max_streams", "http2_max_header_list",
                                                 "http2_max_resets_per_second", "http2_max_continuations",
                                                 "http2_max_control_per_second", "http2_hpack_table_size"],
}
# Report fields that only a configuration with "http2" on has; the example's has not.
HTTP2_REPORT_FIELDS = {"h2_connections_active", "h2_connections_total", "h2_streams_active", "h2_streams_total"}


def texts_of(value):
    """Every text anywhere in a JSON value, keys aside."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, list):
        return [t for item in value for t in texts_of(item)]
    if isinstance(value, dict):
        return [t for item in value.values() for t in texts_of(item)]
    return []


def fenced_blocks(kind, tag=""):
    """Bodies of the README's fenced blocks whose info string is exactly kind (and tag)."""
    pattern = re.compile(r"^```([^\n]*)\n(.*?)^```", re.M | re.S)
    wanted = (kind + " " + tag).strip()
    return [body for info, body in pattern.findall(README) if info.strip() == wanted]


def section(title):
    start = README.index("\n" + title + "\n")
    following = re.search(r"^#+ ", README[start + len(title) + 2:], re.M)
    return README[start:start + len(title) + 2 + following.start()] if following else README[start:]


def table_rows(text):
    """The body rows of the first Markdown table in text, as lists of stripped cells."""
    rows = [line for line in text.splitlines() if line.startswith("|")]
    return [[cell.strip() for cell in row.strip().strip("|").split("|")] for row in rows[2:]]


def code_spans(cell):
    return re.findall(r"`([^`]*)`", cell)


def library_messages():
    """The printf formats of every start failure that the sources write."""
    formats = set()
    for folder, _, files in os.walk(os.path.join(SOURCE_DIR, "src")):
        for name in files:
            if name.endswith(".cpp"):
                text = read_text(os.path.join(folder, name))
                formats.update(re.findall(r'set_error\("([^"]*)"', text))
    return formats


def format_regex(message_format):
    parts = re.split(r"(%d|%s|%04x)", message_format)
    pieces = {"%d": r"(-?\d+)", "%s": r"(.*)", "%04x": r"([0-9a-f]{4,})"}
    return re.compile("".join(pieces.get(part, re.escape(part)) for part in parts) + r"\Z")


def request_for(route):
    """A Host and path that the route matches, built from what it configures."""
    host = route.get("host") or "any.example"
    host = "any.example" if host == "*" else host
    prefix = route.get("path_prefix") or "/"
    return host, prefix + ("x" if prefix.endswith("/") else "/x")


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_tls_files(directory):
    """The files that the README's TLS table names, and for each certificate the file a client
    verifies it with."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    san = ["-addext", "subjectAltName=DNS:localhost"]
    openssl("req", "-x509", *ec, *san, "-keyout", "server.key", "-out", "server.pem", "-days", "2",
            "-subj", "/CN=localhost", cwd=directory)
    openssl("x509", "-in", "server.pem", "-outform", "DER", "-out", "server.der", cwd=directory)
    openssl("pkey", "-in", "server.key", "-outform", "DER", "-out", "server-key.der", cwd=directory)
    openssl("ec", "-in", "server.key", "-out", "server-sec1.key", cwd=directory)
    openssl("pkey", "-in", "server.key", "-aes256", "-passout", "pass:secret", "-out", "encrypted.key", cwd=directory)
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "other.key", cwd=directory)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", *san, "-keyout", "rsa.key", "-out", "rsa.pem",
            "-days", "2", "-subj", "/CN=localhost", cwd=directory)
    openssl("rsa", "-in", "rsa.key", "-traditional", "-out", "rsa-pkcs1.key", cwd=directory)
    # A root that the client trusts, and a server certificate signed by it: the proxy has to send
    # the issuer for the client to build the path.
    with open(os.path.join(directory, "ca.ext"), "w") as ext:
        ext.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n")
    with open(os.path.join(directory, "leaf.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost\n")
    openssl("req", "-x509", *ec, "-keyout", "root.key", "-out", "root.pem", "-days", "2", "-subj", "/CN=test root",
            cwd=directory)
    openssl("req", "-new", *ec, "-keyout", "issuer.key", "-out", "issuer.csr", "-subj", "/CN=test issuer",
            cwd=directory)
    openssl("x509", "-req", "-in", "issuer.csr", "-CA", "root.pem", "-CAkey", "root.key", "-CAcreateserial",
            "-extfile", "ca.ext", "-out", "issuer.pem", "-days", "2", cwd=directory)
    openssl("req", "-new", *ec, "-keyout", "chain.key", "-out", "chain.csr", "-subj", "/CN=localhost", cwd=directory)
    openssl("x509", "-req", "-in", "chain.csr", "-CA", "issuer.pem", "-CAkey", "issuer.key", "-CAcreateserial",
            "-extfile", "leaf.ext", "-out", "leaf.pem", "-days", "2", cwd=directory)
    with open(os.path.join(directory, "chain.pem"), "w") as chain:
        for name in ("leaf.pem", "issuer.pem"):
            chain.write(read_text(os.path.join(directory, name)))
    return {"server.pem": "server.pem", "server.der": "server.pem", "rsa.pem": "rsa.pem", "chain.pem": "root.pem"}


def client_context(cafile, version=None):
    context = ssl.create_default_context(cafile=cafile)
    if version is not None:
        context.minimum_version = context.maximum_version = version
    return context


def tls_get(port, context, session=None):
    """One verified HTTPS GET for localhost; returns (status line, session, session reused)."""
    with socket.create_connection(("127.0.0.1", port), timeout=support.REQUEST_TIMEOUT_S) as raw:
        with context.wrap_socket(raw, server_hostname="localhost", session=session) as tls:
            tls.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            answer = b""
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                answer += chunk
            return answer.split(b"\r\n", 1)[0], tls.session, tls.session_reused


class ReadmeTest(support.ProxyTestCase):
    def setUp(self):
        super().setUp()
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-readme-")
        self.addCleanup(self.dir.cleanup)
        self.previous_cwd = os.getcwd()
        self.addCleanup(os.chdir, self.previous_cwd)

    def run_configuration(self, example, cert, key):
        """Starts the example with free ports, the backends and the test certificate; returns the
        started configuration and the map from its backend ports to the example's."""
        config = json.loads(example)
        # A route names its backend, or lists several under "targets".
        backends = [t for route in config["routes"] for t in route.get("targets", [route])]
        originals = sorted({backend["target_port"] for backend in backends})
        self.assertLessEqual(len(originals), len(self.backends.ports), "more backends than the test runs")
        ports_of = dict(zip(originals, self.backends.ports))
        for backend in backends:
            backend["target_port"] = ports_of[backend["target_port"]]
        if "tls_cert" in config:
            config["tls_cert"], config["tls_key"] = cert, key

        def with_ports(ports):
            config["listen_port"] = ports[0]
            if "http_redirect_port" in config:
                config["http_redirect_port"] = ports[1]
            return config

        support.start_on_free_ports(self.lib, with_ports, 2 if "http_redirect_port" in config else 1)
        return config

    def check_routes(self, config):
        tls = "tls_cert" in config
        before = [route["hits"] for route in self.lib.status()["routes"]]
        for index, route in enumerate(config["routes"]):
            host, path = request_for(route)
            if tls:
                context = ssl.create_default_context(cafile=config["tls_cert"])
                context.check_hostname = False
                connection = http.client.HTTPSConnection("127.0.0.1", config["listen_port"],
                                                                 timeout=support.REQUEST_TIMEOUT_S, context=context)
                connection.request("GET", path, headers={"Host": host})
                response = connection.getresponse()
                code, headers, body = response.status, dict(response.getheaders()), response.read()
                connection.close()
            else:
                code, headers, body = support.get(config["listen_port"], path, host)
            self.assertEqual(code, 200)
            ports = [str(backend["target_port"]) for backend in route.get("targets", [route])]
            self.assertIn(headers["X-Backend-Port"], ports)
            self.assertIn(b"\r\nX-Forwarded-For: 127.0.0.1\r\n", body)
            self.assertIn(("\r\nX-Forwarded-Proto: %s\r\n" % ("https" if tls else "http")).encode(), body)
            hits = [r["hits"] for r in self.lib.status()["routes"]]
            self.assertEqual(hits[index], before[index] + 1, "request for route %d went elsewhere" % index)
            before = hits

    def test_configuration_examples_route_real_requests(self):
        examples = fenced_blocks("json")
        self.assertGreaterEqual(len(examples), 2)
        cert, key = support.make_certificate(self.dir.name)
        for example in examples:
            with self.subTest(example=example):
                config = self.run_configuration(example, cert, key)
                report = self.lib.status()
                self.assertEqual((report["running"], report["tls"]), (1, 1 if "tls_cert" in config else 0))
                self.assertEqual(report["redirect_port"], config.get("http_redirect_port", 0))
                self.check_routes(config)
                if "http_redirect_port" in config:
                    code, headers, _ = support.get(config["http_redirect_port"], "/v1/orders?x=1", "api.example:99")
                    self.assertEqual(code, 301)
                    self.assertEqual(headers["Location"], "https://api.example:%d/v1/orders?x=1" % config["listen_port"])
                self.lib.stop()

    def test_status_report_example_has_the_shape_of_a_real_report(self):
        (documented,) = [json.loads(block) for block in fenced_blocks("json", "report")]
        first = json.loads(fenced_blocks("json")[0])
        cert, key = support.make_certificate(self.dir.name)
        self.run_configuration(fenced_blocks("json")[0], cert, key)
        live = self.lib.status()
        self.assertEqual(list(documented), list(live))
        self.assertEqual([list(route) for route in documented["routes"]], [list(route) for route in live["routes"]])
        self.assertEqual({k: type(v) for k, v in documented.items()}, {k: type(v) for k, v in live.items()})
        self.assertEqual((documented["listen_port"], documented["redirect_port"]),
                         (first["listen_port"], first["http_redirect_port"]))
        settings = ("host", "path_prefix", "target_ip", "target_port")
        configured = [{key: route.get(key, "") for key in settings} for route in first["routes"]]
        self.assertEqual([{key: route[key] for key in settings} for route in documented["routes"]], configured)
        # The field table names every field of the report, and those that only some
        # configurations show: a route's targets, the PROXY protocol's refusals.
        fields = {code_spans(row[0])[0] for row in table_rows(section("## Status report"))}
        optional = {"routes[]." + key for key in ("hits", "errors", "local_errors", "targets")} | {"proxy_protocol_refused", "access_log_dropped"} | HTTP2_REPORT_FIELDS
        self.assertEqual(fields, set(live) | optional)
        self.lib.stop()
        config = json.loads(fenced_blocks("json")[1])
        config["proxy_protocol"] = True
        support.start_on_free_ports(self.lib, lambda ports: {**config, "listen_port": ports[0]}, 1)
        self.assertIn("proxy_protocol_refused", self.lib.status())

    def test_failure_table_lists_every_message_and_its_examples_produce_them(self):
        rows = table_rows(section("### Start failures"))
        messages = [code_spans(row[0])[0] for row in rows]
        reload_only = [code_spans(row[0])[0] for row in table_rows(section("### Reload failures"))]
        self.assertEqual(sorted(messages + reload_only), sorted(library_messages()))
        cert, key = support.make_certificate(self.dir.name)
        os.chdir(self.dir.name)
        os.rename(cert, "server.pem")
        os.rename(key, "server.key")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "other.key",
                cwd=self.dir.name)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "rsa.key", "-out", "rsa.pem", "-days", "2",
                "-subj", "/CN=rsa", cwd=self.dir.name)
        for row in rows:
            message, example_cell = code_spans(row[0])[0], row[3]
            with self.subTest(message=message):
                if message in NOT_PROVOKED:
                    self.assertEqual(example_cell, "")
                    continue
                self.assertNotEqual(example_cell, "", "the row needs an example input")
                produced, values = self.provoke(message, example_cell)
                self.lib.stop()
                match = format_regex(message).match(produced)
                self.assertIsNotNone(match, "%r does not read as %r" % (produced, message))
                for placeholder, value in zip(re.findall(r"%d|%s|%04x", message), match.groups()):
                    if placeholder == "%s":
                        self.assertIn(value, values["texts"] + OWN_WORDS.get(message, []))
                    elif placeholder == "%d" and values["busy"] is not None:
                        self.assertEqual(int(value), values["busy"])

    def test_reload_failure_table_examples_produce_their_messages(self):
        port = support.free_port()
        for message, _, _, example_cell in table_rows(section("### Reload failures")):
            with self.subTest(message=message):
                message = code_spans(message)[0]
                if example_cell == "a reload while stopped":
                    self.lib.stop()
                    config = {"listen_port": port, "routes": [{"target_port": 9}]}
                else:
                    (port,) = support.start_on_free_ports(self.lib, lambda ports: {
                        "listen_port": ports[0], "routes": [{"target_port": 9}]})
                    (config,) = code_spans(example_cell)
                    config = config.replace("RUNNING+1", str(port + 1))
                before = self.lib.status_text()
                with self.assertRaises(quorvel_proxy.ProxyError) as caught:
                    self.lib.reload(config)
                self.assertEqual(caught.exception.message, self.lib.last_error())
                self.assertIsNotNone(format_regex(message).match(caught.exception.message), caught.exception.message)
                self.assertEqual(self.lib.status_text(), before)
                self.lib.stop()

    def provoke(self, message, example_cell):
        """Runs a row's example input; returns the message and the values it may quote."""
        values = {"texts": [], "busy": None}
        if example_cell == "`proxy_start(NULL)`":
            # The binding refuses None itself; the C function is reached through a handle of its
            # own, which the loader resolves to the same library.
            raw = ctypes.CDLL(self.lib.path)
            self.assertEqual(raw.proxy_start(None), -1)
            return self.lib.last_error(), values
        if example_cell == "a second start while running":
            config = {"listen_port": support.free_port(), "routes": [{"target_port": 9}]}
            support.start_on_free_ports(self.lib, lambda ports: dict(config, listen_port=ports[0]))
        elif example_cell == "a list of 65 names":
            config = {"listen_port": support.free_port(), "tls_ciphersuites": ["TLS1-3-AES-128-GCM-SHA256"] * 65,
                      "routes": [{"target_port": 9}]}
        elif example_cell == "a site of 33 names":
            names = ["n%d.example" % i for i in range(33)]
            config = {"listen_port": support.free_port(), "tls_cert": "server.pem", "tls_key": "server.key",
                      "tls_sites": [{"server_names": names, "tls_cert": "server.pem", "tls_key": "server.key"}],
                      "routes": [{"target_port": 9}]}
        else:
            (config,) = code_spans(example_cell)
            if "BUSY" in config:
                holder = socket.socket()
                self.addCleanup(holder.close)
                holder.bind(("", 0))
                holder.listen(1)
                values["busy"] = holder.getsockname()[1]
                config = config.replace("BUSY", str(values["busy"]))
            document = json.loads(config)
            values["texts"] = texts_of(document)
        with self.assertRaises(quorvel_proxy.ProxyError) as caught:
            self.lib.start(config)
        self.assertEqual(caught.exception.message, self.lib.last_error())
        return caught.exception.message, values

    def test_tls_table_rows_behave_as_documented(self):
        verify_with = make_tls_files(self.dir.name)
        os.chdir(self.dir.name)
        rows = table_rows(section("## TLS notes"))
        self.assertGreaterEqual(len(rows), 5)
        a = self.backends.ports[0]
        for cert_cell, key_cell, result in rows:
            cert, key = code_spans(cert_cell)[0], code_spans(key_cell)[0]
            with self.subTest(cert=cert, key=key):
                for cell, name in ((cert_cell, cert), (key_cell, key)):
                    for claimed in code_spans(cell)[1:]:  # a BEGIN line the row says the file has
                        self.assertIn(claimed, read_text(name))
                make = lambda ports: {"listen_port": ports[0], "tls_cert": cert, "tls_key": key,
                                      "routes": [{"target_port": a}]}
                if result.startswith("fails: "):
                    with self.assertRaises(quorvel_proxy.ProxyError) as caught:
                        support.start_on_free_ports(self.lib, make)
                    self.assertEqual(caught.exception.message, code_spans(result)[0])
                    continue
                (port,) = support.start_on_free_ports(self.lib, make)
                context = client_context(verify_with[cert])
                if result == "starts; handshakes succeed":
                    self.assertEqual(tls_get(port, context)[0], b"HTTP/1.1 200 OK")
                else:
                    self.assertEqual(result, "starts; handshakes fail")
                    with self.assertRaises((ssl.SSLError, ConnectionError)):
                        tls_get(port, context)
                self.lib.stop()

    def test_tls_versions_and_no_resumption(self):
        cert, key = support.make_certificate(self.dir.name)
        (port,) = support.start_on_free_ports(self.lib, lambda ports: {
            "listen_port": ports[0], "tls_cert": cert, "tls_key": key, "routes": [{"target_port": self.backends.ports[0]}]})
        for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
            with self.subTest(version=version):
                context = client_context(cert, version)
                status, session, _ = tls_get(port, context)
                self.assertEqual(status, b"HTTP/1.1 200 OK")
                # Offered back, the first connection's session is not taken up: a full handshake.
                _, _, reused = tls_get(port, context, session=session)
                self.assertFalse(reused)

    def test_interface_block_matches_the_header(self):
        declarations, _ = fenced_blocks("c")
        header = read_text(os.path.join(SOURCE_DIR, "include/quorvel_proxy.h"))
        names = []
        for line in declarations.splitlines():
            declaration = re.sub(r"\s+", " ", line.split("/*")[0]).strip()
            self.assertIn("QUORVEL_API " + declaration, header)
            names.append(re.search(r"(proxy_\w+)\(", declaration).group(1))
        self.assertEqual(len(set(names)), 7)

    def test_c_host_example_builds_and_serves(self):
        (source,) = fenced_blocks("c")[1:]
        host_c = os.path.join(self.dir.name, "host.c")
        with open(host_c, "w") as out:
            out.write(source)
        program = os.path.join(self.dir.name, "host")
        library_dir = os.path.dirname(self.lib.path)
        subprocess.run([os.environ.get("CC", "cc"), "-std=c99", "-Wall", "-Wextra", "-Werror",
                        "-I", os.path.join(SOURCE_DIR, "include"), host_c, self.lib.path,
                        "-Wl,-rpath," + library_dir, "-o", program], check=True, timeout=120)

        bad = subprocess.run([program, "{}"], capture_output=True, text=True, timeout=PROCESS_TIMEOUT_S)
        self.assertEqual((bad.returncode, bad.stderr), (1, "start failed: listen_port required\n"))
        self.assertEqual(subprocess.run([program], capture_output=True, timeout=PROCESS_TIMEOUT_S).returncode, 2)

        for _ in range(support.START_ATTEMPTS):
            port = support.free_port()
            config = json.dumps({"listen_port": port, "routes": [{"target_port": self.backends.ports[0]}]})
            host = subprocess.Popen([program, config], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
            # A host that stops answering is ended, so that a read from it cannot block the test.
            watchdog = threading.Timer(PROCESS_TIMEOUT_S, host.kill)
            watchdog.start()
            self.addCleanup(watchdog.cancel)
            self.addCleanup(host.kill)  # a no-op once it has been waited for
            host.stdin.write("\n")
            host.stdin.flush()
            first_line = host.stdout.readline()
            if first_line:
                break
            host.wait(timeout=PROCESS_TIMEOUT_S)
            self.assertIn("bind port", host.stderr.read())
        self.assertEqual(json.loads(first_line)["running"], 1)
        self.assertEqual(support.get(port, "/")[0], 200)
        host.stdin.write("\n")
        host.stdin.flush()
        self.assertEqual(json.loads(host.stdout.readline())["total_connections"], 1)
        host.stdin.close()
        self.assertEqual(host.wait(timeout=PROCESS_TIMEOUT_S), 0)
        host.stdout.close()
        host.stderr.close()

    def test_python_example_runs(self):
        (source,) = fenced_blocks("python")
        self.assertIn("8080", source)
        self.assertIn("9000", source)
        for _ in range(support.START_ATTEMPTS):
            port = support.free_port()
            code = source.replace("8080", str(port)).replace("9000", str(self.backends.ports[0]))
            output = io.StringIO()
            try:
                with contextlib.redirect_stdout(output):
                    exec(compile(code, "README.md", "exec"), {})
                break
            except quorvel_proxy.ProxyError as error:
                if not error.message.startswith("bind port "):
                    raise
        self.assertEqual(output.getvalue().splitlines(),
                         ["True " + os.environ["QUORVEL_EXPECTED_VERSION"], "0", "already running"])
        self.assertFalse(self.lib.running())

    def test_install_commands_are_those_the_install_test_runs(self):
        (cmake_block,) = fenced_blocks("cmake")
        consumer = read_text(os.path.join(SOURCE_DIR, "tests/install/consumer/CMakeLists.txt"))
        for line in cmake_block.splitlines():
            self.assertIn(line, consumer)
        (pkg_line,) = [line for block in fenced_blocks("sh") for line in block.splitlines()
                       if "pkg-config" in line]
        flags = pkg_line.split(" host.c ", 1)[1].rsplit(" -o ", 1)[0]
        script = read_text(os.path.join(SOURCE_DIR, "tests/install/install_consumer_test.sh"))
        self.assertIn(flags, script)


if __name__ == "__main__":
    unittest.main()
