"""Helpers for the Python tests of the library: backends in this process, free ports, starts
that survive a port taken in between, requests on loopback and test certificates."""
import http.client
import itertools
import os
import socket
import ssl
import subprocess
import threading
import unittest

import backend
import quorvel_proxy

REQUEST_TIMEOUT_S = 10
START_ATTEMPTS = 5


def library():
    """The library under test, named by QUORVEL_PROXY_LIBRARY (set by CTest)."""
    return quorvel_proxy.load(os.environ[quorvel_proxy.LIBRARY_ENV])


class Backends:
    """HTTP backends on 127.0.0.1 ports the system picked, answering with their port and the
    request head they received (tests/support/backend.py)."""

    def __init__(self, count):
        self.servers = [backend.Server(("127.0.0.1", 0), backend.Handler) for _ in range(count)]
        self.ports = [server.server_address[1] for server in self.servers]
        self.threads = [threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True) for server in self.servers]
        for thread in self.threads:
            thread.start()

    def close(self):
        for server in self.servers:
            server.shutdown()
            server.server_close()
        for thread in self.threads:
            thread.join()


class ProxyTestCase(unittest.TestCase):
    """A test with the library and two backends; the proxy is stopped after each test."""

    def setUp(self):
        self.lib = library()
        self.backends = Backends(2)
        self.addCleanup(self.backends.close)
        # Registered last, so it runs first: the proxy stops before its backends go.
        self.addCleanup(self.lib.stop)


PORT_HIGHEST = 65535
FREE_PORT_SPAN_MIN = 1024
FREE_PORT_TRIES = 64
# Each process starts at a place of its own in the ports above the ephemeral range.
_next_port = itertools.count(os.getpid() * 104729)


def _ephemeral_high():
    """The top of the system's ephemeral range, or None when it cannot be read."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[1])
    except (OSError, ValueError, IndexError):
        return None


def _port_is_free(port):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("", port))
            probe.listen(1)
            return True
        except OSError:
            return False


def free_port():
    """A port free on every address a moment ago (the proxy binds them all), from above the
    system's ephemeral range, where no other socket's automatic choice of port lands; with too
    few ports there, the system's choice. As tests/support/net.cpp's free_port."""
    high = _ephemeral_high()
    if high is not None and PORT_HIGHEST - high >= FREE_PORT_SPAN_MIN:
        for _ in range(FREE_PORT_TRIES):
            port = high + 1 + next(_next_port) % (PORT_HIGHEST - high)
            if _port_is_free(port):
                return port
    with socket.socket() as probe:
        probe.bind(("", 0))
        return probe.getsockname()[1]


def refused_port(test):
    """A loopback port that refuses connections for the rest of the test: bound, not listening."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    test.addCleanup(holder.close)
    return holder.getsockname()[1]


def start_on_free_ports(lib, make_config, port_count=1):
    """Starts the proxy with make_config(ports) for fresh free ports; another process may take a
    port between the probe and the start, so a bind failure is retried with new ones."""
    for _ in range(START_ATTEMPTS):
        ports = [free_port() for _ in range(port_count)]
        if len(set(ports)) < port_count:
            continue
        try:
            lib.start(make_config(ports))
            return ports
        except quorvel_proxy.ProxyError as error:
            if not error.message.startswith("bind port "):
                raise
    raise AssertionError("no free ports for the proxy after %d attempts" % START_ATTEMPTS)


def get(port, path, host=None, tls=False):
    """One GET on its own connection to 127.0.0.1:port; returns (status, headers, body)."""
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT_S, context=context)
    else:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT_S)
    try:
        headers = {"Host": host} if host is not None else {}
        connection.request("GET", path, headers=headers)
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def make_certificate(directory, name="server"):
    """A self-signed ECDSA P-256 certificate for localhost and its unencrypted key, as PEM files
    directory/name.pem and directory/name.key."""
    cert = os.path.join(directory, name + ".pem")
    key = os.path.join(directory, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True, timeout=60)
    return cert, key
