// The per-request mode as an HTTP client library sees it, plain and over TLS: one kept-alive
// connection whose requests go to their own routes, each with exactly the proxy's forwarding
// lines, whatever the client forged.
#include <gtest/gtest.h>

#include <string>

#include "quorvel_proxy.h"
#include "support/certificates.h"
#include "support/configs.h"
#include "support/files.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/python_backend.h"
#include "support/report.h"

namespace {

// Sends the browser-like sequence on one connection and prints, per response, the answering
// backend's port, how many X-Forwarded-For lines the backend saw, the proxy's block as the
// backend saw it, and whether the connection was still the first one.
const char SEQUENCE_CLIENT[] = R"PY(
import http.client, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
if ca == '-':
    conn = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
else:
    context = ssl.create_default_context(cafile=ca)
    conn = http.client.HTTPSConnection('localhost', port, timeout=20, context=context)
forged = {'X-Forwarded-For': '6.6.6.6', 'X-Forwarded-Proto': 'gopher', 'X-Forwarded-Host': 'evil'}
conn.connect()
first = conn.sock
def chunks():
    yield b'abc'
    yield b'defgh'
steps = [('GET', '/', None), ('GET', '/api/x', None), ('POST', '/api/echo', chunks()), ('GET', '/', None)]
for method, path, body in steps:
    conn.request(method, path, body=body, headers=forged, encode_chunked=body is not None)
    response = conn.getresponse()
    text = response.read().decode('latin-1')
    lower = text.lower()
    start = text.find('X-Forwarded-For:')
    block = text[start:text.find('\r\n\r\n', start)] if start >= 0 else ''
    print(response.getheader('X-Backend-Port'), lower.count('x-forwarded-for:'), lower.count('x-forwarded-proto:'),
          block.replace('\r\n', '|'), conn.sock is first, text.split('\n')[-2] if method == 'POST' else '-')
)PY";

class HttpExchangeClient : public ProxyRunTest {
protected:
    static pid_t backend_pid;
    static int site_port, api_port;
    static std::string dir, script;
    static TestPki pki;

    static void SetUpTestSuite()
    {
        std::vector<int> ports;
        backend_pid = start_python_backend(2, &ports);
        site_port = ports.size() == 2 ? ports[0] : 0;
        api_port = ports.size() == 2 ? ports[1] : 0;
        dir = make_temp_dir();
        script = dir + "/sequence.py";
        write_file(script, SEQUENCE_CLIENT);
        ASSERT_TRUE(shared_test_pki(&pki));
        start_runtime_threads();
    }
    static void TearDownTestSuite()
    {
        stop_process(backend_pid);
        remove_tree(dir);
    }

    // The sequence's output against a per-request proxy, TLS on when cert is given.
    std::string run_sequence(bool tls)
    {
        std::string extra = "\"per_request\":true,";
        if (tls)
            extra += "\"tls_cert\":\"" + pki.ec_cert + "\",\"tls_key\":\"" + pki.ec_key + "\",";
        port = start_on_free_port([&](int free) {
            std::string config = routes_config(free, {{"", "/api/", api_port, ""}, {"", "/", site_port, ""}});
            return config.insert(1, extra);
        });
        EXPECT_NE(port, -1) << proxy_last_error();
        std::string out;
        EXPECT_EQ(run_command("timeout 60 python3 '" + script + "' " + std::to_string(port) + " " +
                                  (tls ? pki.ca_cert : std::string("-")) + " 2>&1",
                              &out),
                  0)
            << out;
        return out;
    }
};

pid_t HttpExchangeClient::backend_pid = -1;
int HttpExchangeClient::site_port, HttpExchangeClient::api_port;
std::string HttpExchangeClient::dir, HttpExchangeClient::script;
TestPki HttpExchangeClient::pki;

TEST_F(HttpExchangeClient, BrowserLikeSequenceOnOneConnectionPlainAndTls)
{
    ASSERT_GT(backend_pid, 0);
    // sha256 of "abcdefgh", the chunked body as the backend reassembled it.
    const std::string body_digest = "9c56cc51b374c3ba189210d5b6d4bf57790d351c96c47c02190ecf1e430635ab";
    for (bool tls : {false, true}) {
        std::string out = run_sequence(tls);
        std::string block = "X-Forwarded-For: 127.0.0.1|X-Forwarded-Proto: " + std::string(tls ? "https" : "http") +
                            "|X-Forwarded-Host: " + (tls ? "localhost:" : "127.0.0.1:") + std::to_string(port);
        std::string site = std::to_string(site_port), api = std::to_string(api_port);
        EXPECT_EQ(out, site + " 1 1 " + block + " True -\n" + api + " 1 1 " + block + " True -\n" + api + " 1 1 " +
                           block + " True " + body_digest + "\n" + site + " 1 1 " + block + " True -\n")
            << (tls ? "TLS" : "plain");
        std::string report = proxy_runtime_status();
        EXPECT_EQ(route_status_number(report, 0, "hits"), 2);
        EXPECT_EQ(route_status_number(report, 1, "hits"), 2);
        EXPECT_EQ(status_number(report, "total_connections"), 1);
        proxy_stop();
    }
}

}  // namespace
