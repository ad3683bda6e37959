"""Tests of the Python binding against the built library and real backends on loopback."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import python_support as support
import quorvel_proxy


class BindingTest(support.ProxyTestCase):
    def two_route_config(self, ports, broken_port):
        a, b = self.backends.ports
        return {"listen_port": ports[0], "routes": [
            {"path_prefix": "/", "target_port": a},
            {"path_prefix": "/api", "target_port": b},
            {"host": "broken.test", "target_ip": "127.0.0.1", "target_port": broken_port},
        ]}

    def test_routes_requests_and_counts_them(self):
        broken = support.refused_port(self)
        (port,) = support.start_on_free_ports(quorvel_proxy, lambda ports: self.two_route_config(ports, broken))
        self.assertTrue(quorvel_proxy.running())

        cases = [  # path, Host, expected answer, backend index or None
            ("/", None, 200, 0),
            ("/api/orders", None, 200, 1),
            ("/apiary", None, 200, 0),  # "/api" matches only at a path boundary
            ("/api", "any.host", 200, 1),
            ("/", "broken.test", 502, None),
        ]
        for path, host, expected, backend_index in cases:
            with self.subTest(path=path, host=host):
                code, headers, body = support.get(port, path, host)
                self.assertEqual(code, expected)
                if backend_index is not None:
                    self.assertEqual(headers["X-Backend-Port"], str(self.backends.ports[backend_index]))
                    self.assertIn(b"\r\nX-Forwarded-For: 127.0.0.1\r\n", body)

        report = quorvel_proxy.status()
        self.assertEqual(report["running"], 1)
        self.assertEqual(report["listen_port"], port)
        self.assertEqual(report["total_connections"], len(cases))
        self.assertEqual([(r["hits"], r["errors"]) for r in report["routes"]], [(2, 0), (2, 0), (0, 1)])
        self.assertEqual([r["target_port"] for r in report["routes"]], self.backends.ports + [broken])
        self.assertEqual(report["last_error"], "")

    def test_reload_swaps_the_routes_and_a_refused_one_raises_and_changes_nothing(self):
        a, b = self.backends.ports
        make = lambda ports, target: {"listen_port": ports[0], "routes": [{"target_port": target}]}
        with self.assertRaises(quorvel_proxy.ProxyError) as caught:
            quorvel_proxy.reload(make([1], a))
        self.assertEqual(caught.exception.message, "not running")
        ports = support.start_on_free_ports(quorvel_proxy, lambda ports: make(ports, a))
        self.assertEqual(support.get(ports[0], "/")[1]["X-Backend-Port"], str(a))
        quorvel_proxy.reload(json.dumps(make(ports, b)))
        self.assertEqual(quorvel_proxy.last_error(), "")
        self.assertEqual(support.get(ports[0], "/")[1]["X-Backend-Port"], str(b))
        # The report is compared whole: first the last connection has to be over.
        deadline = time.monotonic() + 10
        while quorvel_proxy.status()["active_connections"] != 0:
            self.assertLess(time.monotonic(), deadline, "the connection was never closed")
            time.sleep(0.01)
        before = quorvel_proxy.status_text()
        with self.assertRaises(quorvel_proxy.ProxyError) as caught:
            quorvel_proxy.reload(make([ports[0] + 1], a))
        self.assertEqual(caught.exception.message, "reload cannot change listen_port")
        self.assertEqual(quorvel_proxy.last_error(), "reload cannot change listen_port")
        self.assertEqual(quorvel_proxy.status_text(), before)
        self.assertEqual(support.get(ports[0], "/")[1]["X-Backend-Port"], str(b))
        with self.assertRaises(TypeError):
            quorvel_proxy.reload(None)

    def test_start_failures_raise_the_library_message(self):
        backend_port = self.backends.ports[0]
        with socket_in_use() as busy:
            cases = [
                ("", "config not a JSON object"),
                ("[]", "config not a JSON object"),
                ({}, "listen_port required"),
                ({"listen_port": 1}, "routes array required"),
                ({"listen_port": 1, "routes": {}}, "routes array required"),
                ({"listen_port": 1, "routes": []}, "at least one route required"),
                ({"listen_port": 1, "routes": ["x", {"target_port": 9}, {"target_port": 0}]},
                 "route 1: target_port required"),
                ({"listen_port": 1, "tls_cert": "c.pem", "routes": []}, "tls_key required when tls_cert is set"),
                ({"listen_port": 1, "tls_cert": "/nonexistent/c.pem", "tls_key": "k.pem",
                  "routes": [{"target_port": 9}]}, "cannot load certificate: /nonexistent/c.pem (-0x3e00)"),
                ({"listen_port": busy, "routes": [{"target_port": backend_port}]},
                 "bind port %d failed (in use?)" % busy),
            ]
            for config, message in cases:
                with self.subTest(config=config):
                    with self.assertRaises(quorvel_proxy.ProxyError) as caught:
                        quorvel_proxy.start(config)
                    self.assertEqual(caught.exception.message, message)
                    self.assertEqual(str(caught.exception), message)
                    self.assertEqual(quorvel_proxy.last_error(), message)
                    self.assertEqual(quorvel_proxy.status()["last_error"], message)
                    self.assertFalse(quorvel_proxy.running())

    def test_second_start_is_refused_and_the_first_proxy_serves_on(self):
        a = self.backends.ports[0]
        (port,) = support.start_on_free_ports(
            quorvel_proxy, lambda ports: {"listen_port": ports[0], "routes": [{"target_port": a}]})
        other = support.free_port()
        with self.assertRaises(quorvel_proxy.ProxyError) as caught:
            quorvel_proxy.start({"listen_port": other, "routes": [{"target_port": a}]})
        self.assertEqual(caught.exception.message, "already running")
        self.assertTrue(quorvel_proxy.running())
        self.assertEqual(quorvel_proxy.status()["listen_port"], port)
        self.assertEqual(support.get(port, "/")[0], 200)

    def test_stop_is_idempotent_and_keeps_the_last_report(self):
        quorvel_proxy.stop()
        self.assertFalse(quorvel_proxy.running())
        a = self.backends.ports[0]
        (port,) = support.start_on_free_ports(
            quorvel_proxy, lambda ports: {"listen_port": ports[0], "routes": [{"target_port": a}]})
        self.assertEqual(support.get(port, "/")[0], 200)
        while_running = quorvel_proxy.status_text()
        quorvel_proxy.stop()
        quorvel_proxy.stop()
        self.assertFalse(quorvel_proxy.running())
        # The text taken while running is a copy: the library's buffer has been rewritten since.
        self.assertEqual(json.loads(while_running)["running"], 1)
        report = quorvel_proxy.status()
        self.assertEqual(report["running"], 0)
        self.assertEqual((report["total_connections"], report["routes"][0]["hits"]), (1, 1))
        with self.assertRaises(ConnectionError):
            support.get(port, "/")

    def test_dict_and_text_configurations_start_the_same_proxy(self):
        a, b = self.backends.ports
        routes = '[{"host":"h.test","path_prefix":"/v1","target_port":%d},{"target_port":%d}]' % (a, b)
        texts = {
            "text": lambda ports: '{ "listen_port" : %d ,\n "routes" : %s }' % (ports[0], routes),
            "dict": lambda ports: {"listen_port": ports[0], "routes": json.loads(routes)},
        }
        reports = {}
        for kind, make in texts.items():
            with self.subTest(kind=kind):
                (port,) = support.start_on_free_ports(quorvel_proxy, make)
                code, headers, _ = support.get(port, "/v1/x", "h.test")
                self.assertEqual((code, headers["X-Backend-Port"]), (200, str(a)))
                reports[kind] = quorvel_proxy.status()["routes"]
                quorvel_proxy.stop()
        self.assertEqual(reports["text"], reports["dict"])

    def test_configurations_the_library_cannot_be_given(self):
        cases = [(None, TypeError), (8080, TypeError), (b"{}", TypeError), ('{"listen_port":1}\0', ValueError)]
        for config, error in cases:
            with self.subTest(config=config):
                with self.assertRaises(error):
                    quorvel_proxy.start(config)

    def test_version_is_the_project_version(self):
        self.assertEqual(quorvel_proxy.version(), os.environ["QUORVEL_EXPECTED_VERSION"])


class socket_in_use:
    """A port held by a listening socket on all addresses, as another server would hold it."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("", 0))
        self.sock.listen(1)
        return self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


class LibrarySearchTest(unittest.TestCase):
    """Where the module finds the library, each case in a fresh interpreter that imports the
    module from an installed layout: PREFIX/lib/python3/dist-packages/quorvel_proxy.py."""

    def setUp(self):
        self.built = os.environ[quorvel_proxy.LIBRARY_ENV]
        self.prefix = tempfile.mkdtemp(prefix="quorvel-binding-")
        self.addCleanup(shutil.rmtree, self.prefix)
        self.site = os.path.join(self.prefix, "lib", "python3", "dist-packages")
        os.makedirs(self.site)
        shutil.copy(quorvel_proxy.__file__, self.site)
        self.installed = os.path.join(self.prefix, "lib", "quorvel-proxy.so")
        self.missing = os.path.join(self.prefix, "nowhere", "quorvel-proxy.so")

    def run_python(self, code, env_value):
        env = {k: v for k, v in os.environ.items() if k not in (quorvel_proxy.LIBRARY_ENV, "LD_LIBRARY_PATH")}
        if env_value is not None:
            env[quorvel_proxy.LIBRARY_ENV] = env_value
        env["PYTHONPATH"] = self.site
        return subprocess.run([sys.executable, "-B", "-c", "import quorvel_proxy\n" + code],
                              env=env, capture_output=True, text=True, timeout=60)

    def test_search_order(self):
        report = "print(quorvel_proxy.library_path(), quorvel_proxy.version())"
        explicit = "quorvel_proxy.load(%r)\n" % self.built + report
        cases = [  # name, code, environment variable, installed library present, loaded from
            ("installed prefix", report, None, True, self.installed),
            ("variable before prefix", report, self.built, True, self.built),
            ("explicit path before variable", explicit, self.missing, False, self.built),
        ]
        for name, code, env_value, with_installed, expected in cases:
            with self.subTest(name):
                if with_installed and not os.path.exists(self.installed):
                    os.symlink(self.built, self.installed)
                if not with_installed and os.path.exists(self.installed):
                    os.unlink(self.installed)
                result = self.run_python(code, env_value)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.split(), [expected, os.environ["QUORVEL_EXPECTED_VERSION"]])

    def test_missing_library_is_an_error_naming_what_was_tried(self):
        result = self.run_python("quorvel_proxy.version()", self.missing)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("OSError: cannot load quorvel-proxy.so: " + self.missing, result.stderr)

    def test_a_second_library_file_is_refused_once_one_is_loaded(self):
        code = "quorvel_proxy.load(%r)\nquorvel_proxy.load(%r)" % (self.built, self.missing)
        result = self.run_python(code, None)
        self.assertIn("ValueError: quorvel-proxy.so is already loaded from " + self.built, result.stderr)


if __name__ == "__main__":
    unittest.main()
