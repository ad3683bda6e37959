// The per-request mode under a real browser: headless Chromium loads a page through the proxy,
// plain and over TLS, whose script calls an /api/ path one call after another and then all at
// once on the connections the browser keeps; every answer must come from the /api/ backend with
// the proxy's forwarding lines, over the protocol the browser was offered (HTTP/2 over TLS with
// "http2" on the engine). With HTTP/2 a page also opens a WebSocket on the same port, which the
// browser takes over HTTP/1.1, as the proxy offers no extended CONNECT.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "quorvel_proxy.h"
#include "support/browser.h"
#include "support/certificates.h"
#include "support/configs.h"
#include "support/files.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/report.h"

namespace {

// Five calls in turn, then as many at once as ?together= says (8 by default); the verdict and
// the protocols the calls went over go into the page for --dump-dom.
const char PAGE[] = R"HTML(<!doctype html>
<html><head><title>per-request</title></head><body><pre id="out">running</pre>
<script>
const proto = location.protocol === 'https:' ? 'https' : 'http';
function check(text) {
  return text.includes("backend 'api'") && text.includes('X-Forwarded-For: 127.0.0.1') &&
         text.includes('X-Forwarded-Proto: ' + proto) && text.includes('X-Forwarded-Host: ' + location.host);
}
async function call(i) {
  const response = await fetch('/api/whoami?n=' + i, {cache: 'no-store'});
  return check(await response.text());
}
(async () => {
  let good = 0, total = 0;
  for (let i = 0; i < 5; i++) { total++; if (await call(i)) good++; }
  const count = Number(new URLSearchParams(location.search).get('together') || 8);
  const together = await Promise.all([...Array(count).keys()].map(i => call(100 + i)));
  for (const ok of together) { total++; if (ok) good++; }
  const used = performance.getEntriesByType('resource').filter(e => e.name.includes('/api/'))
                 .map(e => e.nextHopProtocol);
  document.getElementById('out').textContent =
      'VERDICT ' + good + '/' + total + ' PROTOCOLS ' + [...new Set(used)].join(',') + ' OVER ' + used.length;
})().catch(e => { document.getElementById('out').textContent = 'VERDICT error ' + e; });
</script></body></html>
)HTML";

// Served over HTTP/2, the page opens a WebSocket to the same port, which goes through the proxy
// to the WebSocket backend: its first message names the forwarding lines of the handshake, and
// each word sent comes back in capitals. The image from /ws/hold, which the backend answers
// once the WebSocket has closed, holds the page's load event, and so the DOM's dump, until then.
const char WEBSOCKET_PAGE[] = R"HTML(<!doctype html>
<html><head><title>websocket</title></head><body><pre id="out">running</pre>
<script>
const out = document.getElementById('out');
const page = performance.getEntriesByType('navigation')[0].nextHopProtocol;
const words = ['one', 'two', 'three', 'x'.repeat(70000)];
const ws = new WebSocket('wss://' + location.host + '/ws/echo');
let first = null;
const echoed = [];
ws.onmessage = (event) => {
  if (first === null) {
    first = JSON.parse(event.data);
    words.forEach(w => ws.send(w));
    return;
  }
  echoed.push(event.data);
  if (echoed.length < words.length) return;
  const ok = echoed.join(',') === words.map(w => w.toUpperCase()).join(',');
  out.textContent = 'VERDICT ' + (ok ? 'echoed' : 'wrong') + ' PAGE ' + page + ' XFF ' +
      first['X-Forwarded-For'] + ' PROTO ' + first['X-Forwarded-Proto'];
  ws.close(1000);
};
ws.onerror = () => { out.textContent = 'VERDICT error PAGE ' + page; };
</script><img src="/ws/hold" alt=""></body></html>
)HTML";

class HttpExchangeBrowser : public ProxyRunTest {
protected:
    std::string dir;
    TestPki pki;
    pid_t site_pid = -1;
    pid_t api_pid = -1;
    pid_t ws_pid = -1;
    int site_port = 0;
    int api_port = 0;

    void SetUp() override
    {
        ProxyRunTest::SetUp();
        dir = make_temp_dir();
        ASSERT_EQ(mkdir((dir + "/site").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/api").c_str(), 0755), 0);
        write_file(dir + "/site/index.html", PAGE);
        write_file(dir + "/site/websocket.html", WEBSOCKET_PAGE);
        ASSERT_TRUE(shared_test_pki(&pki));
        const std::string backend = std::string(QUORVEL_SOURCE_DIR) + "/examples/backend.py";
        const std::string listening = "listening on 127.0.0.1:";
        std::vector<int> ports;
        site_pid = start_server_on_port_zero({"python3", backend, "0", dir + "/site", "/"}, listening, 1, &ports);
        ASSERT_GT(site_pid, 0) << "site backend did not start";
        site_port = ports[0];
        api_pid = start_server_on_port_zero({"python3", backend, "0", dir + "/api", "/api/"}, listening, 1, &ports);
        ASSERT_GT(api_pid, 0) << "api backend did not start";
        api_port = ports[0];
    }
    void TearDown() override
    {
        proxy_stop();
        stop_process(site_pid);
        stop_process(api_pid);
        stop_process(ws_pid);
        remove_tree(dir);
        ProxyRunTest::TearDown();
    }
};

TEST_F(HttpExchangeBrowser, EveryFetchOfThePageReachesTheApiBackendWithForwardingLines)
{
    ASSERT_TRUE(chromium_available()) << "chromium is not installed (scripts/install-deps.sh)";
    for (bool tls : {false, true}) {
        std::string extra = "\"per_request\":true,";
        if (tls)
            extra += "\"tls_cert\":\"" + pki.ec_cert + "\",\"tls_key\":\"" + pki.ec_key + "\",";
        port = start_on_free_port([&](int free) {
            std::string config = routes_config(free, {{"", "/api/", api_port, ""}, {"", "/", site_port, ""}});
            return config.insert(1, extra);
        });
        ASSERT_NE(port, -1) << proxy_last_error();
        std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/index.html";
        std::string dom = chromium_dump_dom(url, dir, 20000);
        EXPECT_NE(dom.find("VERDICT 13/13 PROTOCOLS http/1.1 OVER 13"), std::string::npos) << url << "\n"
                                                                                 << dom.substr(0, 2000);
        // The page came from the site backend, the thirteen calls went to the api backend.
        std::string report = proxy_runtime_status();
        EXPECT_EQ(route_status_number(report, 0, "hits"), 13) << report;
        EXPECT_GE(route_status_number(report, 1, "hits"), 1) << report;
        proxy_stop();
    }
}

// HTTP/2 runs on the engine only: the threads' entry has nothing to run.
TEST_F(HttpExchangeBrowser, OverHttp2EveryFetchIsAStreamOfAnH2Connection)
{
    if (engine_workers() == 0)
        GTEST_SKIP() << "HTTP/2 needs the event engine";
    ASSERT_TRUE(chromium_available()) << "chromium is not installed (scripts/install-deps.sh)";
    port = start_on_free_port([&](int free) {
        std::string config = routes_config(free, {{"", "/api/", api_port, ""}, {"", "/", site_port, ""}});
        return config.insert(1, "\"per_request\":true,\"http2\":true,\"tls_cert\":\"" + pki.ec_cert + "\",\"tls_key\":\"" +
                                    pki.ec_key + "\",");
    });
    ASSERT_NE(port, -1) << proxy_last_error();
    // Five in turn and twenty-one at once: 26 fetches, each a stream.
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/index.html?together=21";
    std::string dom = chromium_dump_dom(url, dir, 20000);
    EXPECT_NE(dom.find("VERDICT 26/26 PROTOCOLS h2 OVER 26"), std::string::npos) << url << "\n" << dom.substr(0, 2000);
    std::string report = proxy_runtime_status();
    EXPECT_EQ(route_status_number(report, 0, "hits"), 26) << report;
    EXPECT_GE(status_number(report, "h2_streams_total"), 27) << report;
    // Every connection the browser opened (it may keep a second one) chose h2.
    EXPECT_EQ(status_number(report, "h2_connections_total"), status_number(report, "total_connections")) << report;
    proxy_stop();
}

TEST_F(HttpExchangeBrowser, OverHttp2AWebSocketOnTheSamePortGoesOverHttp11)
{
    if (engine_workers() == 0)
        GTEST_SKIP() << "HTTP/2 needs the event engine";
    ASSERT_TRUE(chromium_available()) << "chromium is not installed (scripts/install-deps.sh)";
    std::vector<int> ports;
    // Debian's python3-websockets lives in the system interpreter's packages.
    ws_pid = start_server_on_port_zero({QUORVEL_SYSTEM_PYTHON, std::string(QUORVEL_SOURCE_DIR) + "/tests/support/ws_echo.py", "0"},
                                       "listening on 127.0.0.1:", 1, &ports);
    ASSERT_GT(ws_pid, 0) << "WebSocket backend did not start (python3-websockets: scripts/install-deps.sh)";
    int ws_port = ports[0];
    port = start_on_free_port([&](int free) {
        std::string config = routes_config(free, {{"", "/ws/", ws_port, ""}, {"", "/", site_port, ""}});
        return config.insert(1, "\"per_request\":true,\"http2\":true,\"tls_cert\":\"" + pki.ec_cert + "\",\"tls_key\":\"" +
                                    pki.ec_key + "\",");
    });
    ASSERT_NE(port, -1) << proxy_last_error();
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/websocket.html";
    std::string dom = chromium_dump_dom(url, dir, 0);
    EXPECT_NE(dom.find("VERDICT echoed PAGE h2 XFF 127.0.0.1 PROTO https"), std::string::npos) << url << "\n"
                                                                                              << dom.substr(0, 2000);
    std::string report = proxy_runtime_status();
    // The WebSocket and the image that held the page.
    EXPECT_EQ(route_status_number(report, 0, "hits"), 2) << report;
    // The page's connection chose h2; the WebSocket came on a connection of its own beside it.
    EXPECT_GE(status_number(report, "h2_connections_total"), 1) << report;
    EXPECT_GT(status_number(report, "total_connections"), status_number(report, "h2_connections_total")) << report;
    proxy_stop();
}

}  // namespace
