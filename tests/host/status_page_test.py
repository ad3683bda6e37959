#!/usr/bin/env python3
# The admin endpoint's status page in a real browser: headless Chromium, driven over the DevTools
# protocol on a pipe, shows the numbers of the report while requests pass through the proxy, a
# live chart, route texts as text, a layout that fits a phone, and says so when the endpoint goes.
#
# Environment: QUORVEL_PROXY_BINARY (the built program), QUORVEL_SOURCE_DIR (the checkout),
# CHROMIUM (default: chromium).
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from host_cli_test import WAIT_SECONDS, Backend, Host, free_port, http_get, write_config  # noqa: E402

CHROMIUM = os.environ.get("CHROMIUM", "chromium")
# The page polls once a second; a change in the report shows within two polls on an idle machine.
PAGE_SECONDS = 20
# A host text that would become an element if the page wrote it as markup.
MARKUP_HOST = "<b>bold</b>.example"

# What the page shows, read from its DOM in one go.
PAGE_STATE = """(() => {
  if (document.getElementById("state") === null) return null;  // not loaded yet
  const text = id => document.getElementById(id).textContent;
  return {
    state: text("state"), listen: text("listen-port"), tls: text("tls"), redirect: text("redirect-port"),
    active: text("active"), total: text("total"), rate: text("rate"), problem: text("problem"),
    routes: [...document.querySelectorAll("#routes tbody tr")].map(tr => [...tr.cells].map(c => c.textContent)),
    elementsInRoutes: document.querySelectorAll("#routes tbody td *").length,
    samples: Number(document.getElementById("chart").dataset.samples || 0),
    line: document.getElementById("chart-line").getAttribute("d"),
    pageWidth: document.documentElement.scrollWidth,
    viewWidth: window.innerWidth,
  };
})()"""


def sandbox_flags():
    """Chromium's sandbox needs user namespaces: never available to root's Chromium, nor inside
    a chroot or where the kernel forbids them. Then it runs without, and says why."""
    if os.geteuid() == 0:
        return ["--no-sandbox"], "running as root"
    if subprocess.run(["unshare", "--user", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        return ["--no-sandbox"], "user namespaces are not available here (a chroot, or forbidden by the kernel)"
    return [], None


class Browser:
    """Headless Chromium with one page, commanded over --remote-debugging-pipe (fd 3 in, fd 4 out)."""

    def __init__(self, url, profile):
        self.to_browser_read, self.to_browser = os.pipe()
        self.from_browser, self.from_browser_write = os.pipe()
        flags, why = sandbox_flags()
        if why:
            print(f"status page test: Chromium without its sandbox: {why}", file=sys.stderr)
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={profile}", "--remote-debugging-pipe", "--window-size=1280,900"] + flags + [url]
        # The protocol's descriptors must be 3 and 4 in the browser; the shell puts them there.
        redirect = f'exec "$0" "$@" 3<&{self.to_browser_read} 4>&{self.from_browser_write}'
        self.process = subprocess.Popen(["bash", "-c", redirect] + args, pass_fds=(self.to_browser_read, self.from_browser_write),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.close(self.to_browser_read)
        os.close(self.from_browser_write)
        self.buffer = b""
        self.next_id = 0
        self.session = None
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"], flatten=True)["sessionId"]

    def call(self, method, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if self.session is not None:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            while b"\0" in self.buffer:
                raw, self.buffer = self.buffer.split(b"\0", 1)
                reply = json.loads(raw)
                if reply.get("id") == self.next_id:
                    if "error" in reply:
                        raise AssertionError(f"{method}: {reply['error']}")
                    return reply["result"]
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise AssertionError(f"Chromium did not answer {method}")
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise AssertionError(f"Chromium ended: {self.process.stderr.read().decode(errors='replace')[-2000:]}")
            self.buffer += chunk

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"page script failed: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        os.close(self.to_browser)
        os.close(self.from_browser)
        self.process.terminate()
        try:
            self.process.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(WAIT_SECONDS)
        self.process.stderr.close()


class PageCase(unittest.TestCase):
    """A host with the routes of routes(up), its admin endpoint, and Chromium on its page."""

    @classmethod
    def setUpClass(cls):
        # Not a skip: the install script brings Chromium, and a missing browser must not pass.
        if shutil.which(CHROMIUM) is None:
            raise AssertionError(f"{CHROMIUM} is not installed (scripts/install-deps.sh installs it)")

    def routes(self, up):
        raise NotImplementedError

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="quorvel-status-page-")
        self.addCleanup(self.dir.cleanup)
        self.backend = Backend()
        self.addCleanup(self.backend.stop)
        self.port = free_port()
        routes = self.routes(self.backend.ports[0])
        self.host = Host(["run", write_config(self.dir.name, self.port, routes), "--admin", "127.0.0.1:0"])
        self.addCleanup(self.host.kill)
        self.admin = self.host.admin_port()
        self.browser = Browser(f"http://127.0.0.1:{self.admin}/", os.path.join(self.dir.name, "profile"))
        self.addCleanup(self.browser.close)

    def page(self):
        return self.browser.evaluate(PAGE_STATE)

    def wait_page(self, condition, what):
        deadline = time.monotonic() + PAGE_SECONDS
        while True:
            state = self.page()
            if state is not None and condition(state):
                return state
            if time.monotonic() > deadline:
                raise AssertionError(f"the page never showed {what}; it shows {state}")
            time.sleep(0.2)



class StatusPageTest(PageCase):
    def routes(self, up):
        return [
            {"path_prefix": "/api/", "target_port": up},
            {"path_prefix": "/", "target_port": up},
            {"host": MARKUP_HOST, "path_prefix": "/", "target_port": free_port()},
        ]

    def send(self, hits_api, hits_root, errors):
        for _ in range(hits_api):
            self.assertEqual(http_get(self.port, "/api/item")[0], 200)
        for _ in range(hits_root):
            self.assertEqual(http_get(self.port, "/index.html")[0], 200)
        for _ in range(errors):
            self.assertEqual(http_get(self.port, "/", host=MARKUP_HOST)[0], 502)

    def assert_page_matches_report(self, page):
        report = json.loads(http_get(self.admin, "/status")[2])
        self.assertEqual(page["state"], "running")
        self.assertEqual(page["listen"], str(self.port))
        self.assertEqual((page["tls"], page["redirect"]), ("off", "none"))
        self.assertEqual(page["active"], str(report["active_connections"]))
        self.assertEqual(page["total"], str(report["total_connections"]))
        self.assertEqual(len(page["routes"]), len(report["routes"]))
        for row, route in zip(page["routes"], report["routes"]):
            self.assertEqual(row[1:6], [route["host"] or "*", route["path_prefix"],
                                        f"{route['target_ip']}:{route['target_port']}",
                                        str(route["hits"]), str(route["errors"])])
        return report

    def test_page_follows_the_traffic(self):
        self.wait_page(lambda p: p["state"] == "running" and p["total"] == "0", "a running proxy with no connection")

        self.send(hits_api=5, hits_root=3, errors=2)
        page = self.wait_page(lambda p: p["total"] == "10" and p["active"] == "0", "10 connections, none open")
        report = self.assert_page_matches_report(page)
        self.assertEqual([r["hits"] for r in report["routes"]], [5, 3, 0])
        self.assertEqual([r["errors"] for r in report["routes"]], [0, 0, 2])
        # The host text is shown as written, never turned into markup.
        self.assertEqual(page["routes"][2][1], MARKUP_HOST)
        self.assertEqual(page["elementsInRoutes"], 0)

        # Steady traffic for a few polls: the page shows a rate above 0 and the chart grows.
        deadline = time.monotonic() + 4
        sent = 0
        rates = set()
        while time.monotonic() < deadline:
            self.send(hits_api=1, hits_root=1, errors=0)
            sent += 2
            rates.add(self.page()["rate"])
            time.sleep(0.05)
        self.assertTrue(any(rate not in ("-", "0.0") for rate in rates), f"rates shown: {rates}")
        expected = str(10 + sent)
        page = self.wait_page(lambda p: p["total"] == expected and p["active"] == "0", f"{expected} connections")
        report = self.assert_page_matches_report(page)
        self.assertEqual(report["routes"][0]["hits"], 5 + sent // 2)
        self.assertGreaterEqual(page["samples"], 3)
        self.assertRegex(page["line"], r"^M[\d.]+,[\d.]+( L[\d.]+,[\d.]+)+$")

    def test_layout_fits_a_phone_and_a_wide_screen(self):
        self.wait_page(lambda p: len(p["routes"]) == 3, "the route table")
        for width, height, mobile in ((390, 844, True), (1600, 900, False)):
            with self.subTest(width=width):
                self.browser.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                                  deviceScaleFactor=1, mobile=mobile)
                page = self.wait_page(lambda p: p["viewWidth"] == width, f"a {width} px wide view")
                self.assertLessEqual(page["pageWidth"], width, "the page scrolls sideways")

    def test_page_says_when_the_endpoint_is_gone(self):
        self.send(hits_api=1, hits_root=0, errors=0)
        self.wait_page(lambda p: p["total"] == "1", "1 connection")
        self.host.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.host.finish()[0], 0)
        page = self.wait_page(lambda p: p["state"] == "unreachable", "that the endpoint is gone")
        self.assertIn("does not answer", page["problem"])
        self.assertEqual(page["total"], "1", "the last numbers read stay")


class TargetsPageTest(PageCase):
    """A route over two backends, one of which never answers: each has a row under the route."""

    def routes(self, up):
        self.dead = free_port()
        return [{"path_prefix": "/", "targets": [{"target_port": up, "weight": 3}, {"target_port": self.dead}]}]

    def test_page_shows_each_target_with_its_state_and_counts(self):
        # The dead one fails once and is then skipped: every request is answered.
        for _ in range(6):
            self.assertEqual(http_get(self.port, "/index.html")[0], 200)
        page = self.wait_page(lambda p: p["total"] == "6" and len(p["routes"]) == 3, "the route and its two targets")
        report = json.loads(http_get(self.admin, "/status")[2])
        route = report["routes"][0]
        self.assertEqual(route["hits"], 6)
        self.assertEqual(page["routes"][0][1:6], ["*", "/", "2 backends", "6", "1"])
        live, dead = route["targets"]
        self.assertEqual((live["up"], dead["up"]), (1, 0))
        self.assertEqual(page["routes"][1][1:6], ["up", "weight 3", f"127.0.0.1:{self.backend.ports[0]}",
                                                  str(live["hits"]), "0"])
        self.assertEqual(page["routes"][2][1:6], ["down", "weight 1", f"127.0.0.1:{self.dead}", "0", "1"])
        self.assertEqual(live["hits"], 6)


if __name__ == "__main__":
    unittest.main()
