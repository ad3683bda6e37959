// The per-request mode end to end over plain sockets: refused requests reach no backend, every
// request is routed and rewritten, responses keep their framing, the backend connection is kept
// per route, upgrades turn into the raw relay.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_proxy.h"
#include "support/clock.h"
#include "support/configs.h"
#include "support/net.h"
#include "support/proxy_fixture.h"
#include "support/report.h"
#include "support/scripted_backend.h"

namespace {

// Drives the proxy in its per-request mode with raw bytes over loopback sockets and compares what
// the client receives with what scripted backends recorded. The fixture starts the backends first,
// because their ports go into the routes, and then the proxy on a free port. The tests then write
// requests by hand, read an answer by byte count or up to the close, and check the recorded
// requests, the accept counters and the runtime report. With start_two, route 0 is api and route 1
// is site, and the report is read by those indexes.
Scripted ok_answer(const std::string &)
{
    // These are 40 bytes: 17 for the status line, 19 for the length line, 2 for the blank line and
    // 2 for the body. The recv_bytes(fd, 40) calls below depend on that sum, so a change here must
    // be carried over to them. The false leaves the backend connection open after the answer.
    return {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false};
}

std::string first_line(const std::string &text)
{
    // Without a line end find gives npos and the whole text comes back, so an empty answer yields
    // an empty line that fails the comparison instead of throwing.
    return text.substr(0, text.find("\r\n"));
}

// A client connection with a time-out, so that no test waits for ever.
int client_connect(int port)
{
    int fd = connect_loopback(port);
    if (fd != -1)
        set_socket_timeout(fd, 5000);
    // A failed connect hands its -1 to the caller with no time-out set; the helper itself records
    // no test failure.
    return fd;
}

class HttpExchange : public ProxyRunTest {
protected:
    ScriptBackend api;
    ScriptBackend site;

    void TearDown() override
    {
        // The proxy goes first, while the backends it holds connections to are still there. The
        // stop tests have already stopped it by now, and some tests never started api, so these
        // calls also run for things that are not running.
        proxy_stop();
        script_stop(&api);
        script_stop(&site);
        ProxyRunTest::TearDown();
    }

    // Routes /api/ to api and everything else to site, both scripted with these answers.
    // counts_reuse: the test counts backend connections reused across clients, which on the
    // engine needs one worker (each keeps its own).
    void start_two(Responder api_answers, Responder site_answers, const std::string &extra = "",
                   bool counts_reuse = false)
    {
        ASSERT_TRUE(script_start(&api, std::move(api_answers)));
        ASSERT_TRUE(script_start(&site, std::move(site_answers)));
        start_per_request({{"", "/api/", api.port, ""}, {"", "/", site.port, ""}}, extra, counts_reuse);
    }

    // extra: more members of the configuration, each followed by a comma.
    void start_per_request(const std::vector<TestRoute> &routes, const std::string &extra = "",
                           bool counts_reuse = false)
    {
        port = start_on_free_port([&](int free) {
            std::string config = routes_config(free, routes);
            if (counts_reuse)
                config = on_one_worker(config);
            return config.insert(1, "\"per_request\":true," + extra);
        });
        ASSERT_NE(port, -1) << proxy_last_error();
    }
};

// ---- refused input: a clear answer, and nothing reaches a backend ----

TEST_F(HttpExchange, MalformedRequestsGetTheirAnswerAndReachNoBackend)
{
    start_two(ok_answer, ok_answer);
    const std::string bad = "HTTP/1.1 400 Bad Request";
    const std::string big(16400, 'a');
    struct Case {
        const char *name;
        std::string bytes;
        std::string status;
    };
    const Case cases[] = {
        {"content-length and chunked",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad},
        {"two content-lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", bad},
        {"repeated content-length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
         bad},
        {"content-length list", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\n\r\nabc", bad},
        {"negative content-length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", bad},
        {"chunked not last", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", bad},
        {"coding without chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\nabc", bad},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         bad},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", bad},
        {"chunk size overflow", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n",
         bad},
        {"chunk size without CR", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
         bad},
        {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad},
        {"obs-fold", "GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n 2\r\n\r\n", bad},
        {"bare LF ends the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n", bad},
        {"bare LF ends a header", "GET / HTTP/1.1\r\nHost: a\nX-A: 1\r\n\r\n", bad},
        {"bare CR", "GET / HTTP/1.1\r\nHost: a\rX-A: 1\r\n\r\n", bad},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: a\0b\r\n\r\n", 29), bad},
        {"control character in a value", "GET / HTTP/1.1\r\nHost: a\x01" "b\r\n\r\n", bad},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", bad},
        {"empty header name", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n", bad},
        {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\nX-A: 1\r\n\r\n", bad},
        {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},
        {"unknown method", "FETCH / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"lower-case method", "get / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
        {"method that is no token", "G@T / HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"space in the target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"two spaces before the version", "GET /first  HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"two spaces before the target", "GET  /first HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"empty Transfer-Encoding beside Content-Length",
         "POST /first HTTP/1.1\r\nHost: example.test\r\nTransfer-Encoding: \r\nContent-Length: 51\r\n\r\n"
         "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: example.test\r\n\r\n",
         bad},
        {"blank Transfer-Encoding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  \t \r\n\r\n", bad},
        {"Host with a list", "GET / HTTP/1.1\r\nHost: example.test, evil.test\r\n\r\n", bad},
        {"Host with a space", "GET / HTTP/1.1\r\nHost: exa mple.test\r\n\r\n", bad},
        {"Host with a path", "GET / HTTP/1.1\r\nHost: example.test/evil\r\n\r\n", bad},
        {"Host with userinfo", "GET / HTTP/1.1\r\nHost: user@example.test\r\n\r\n", bad},
        {"Host above ASCII", "GET / HTTP/1.1\r\nHost: exa\xc3\xa9mple.test\r\n\r\n", bad},
        {"absolute form with userinfo", "GET http://user@other.test/ HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"absolute form without host", "GET http:///x HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"absolute form with a bad authority", "GET http://a b/ HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"other scheme", "GET ftp://other.test/x HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"asterisk for GET", "GET * HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"path above the root", "GET /../api/y HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"path above the root later", "GET /x/../../api/y HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"encoded slash", "GET /api%2Fx HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"encoded dots", "GET /x/%2e%2E/api/y HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        // Bytes a backend behind may read as another path or another framing than the proxy.
        {"fragment", "GET /first#frag HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"fragment that hides a route", "GET /api#x HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"fragment with dot-segments", "GET /a#/../api/x HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"fragment in the absolute form", "GET http://a/api#x HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"backslash in the path", "GET /x/..\\api HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        {"Transfer_Encoding beside Content-Length",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer_Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", bad},
        {"content_length beside chunked",
         "POST / HTTP/1.1\r\nHost: a\r\ncontent_length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad},
        {"head over 16383 bytes", "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + big + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"HTTP/2.0 request line", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        {"CONNECT", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
    };
    for (const Case &c : cases) {
        int fd = client_connect(port);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_text(fd, c.bytes)) << c.name;
        std::string answer;
        EXPECT_TRUE(recv_to_close(fd, &answer)) << c.name << ": the proxy kept the connection open";
        close(fd);
        EXPECT_EQ(first_line(answer), c.status) << c.name;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
        size_t length_at = answer.find("Content-Length: ");
        ASSERT_NE(length_at, std::string::npos) << c.name;
        EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, std::stoul(answer.substr(length_at + 16))) << c.name;
    }
    EXPECT_EQ(api.accepted.load() + site.accepted.load(), 0) << "a refused request reached a backend";
    std::string report = proxy_runtime_status();
    EXPECT_EQ(route_status_number(report, 0, "hits") + route_status_number(report, 1, "hits"), 0);
}

// Reads to the end of the stream; false when it ends in a reset rather than a close.
bool recv_to_clean_close(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        // Only a return of 0 is an orderly close. A reset gives an error, and so does the socket's
        // time-out, so a connection left open also ends in false. An interrupted call is repeated,
        // and bytes read before a failure stay in out.
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            out->append(buf, (size_t)n);
        else if (n == 0)
            return true;
        else if (errno != EINTR)
            return false;
    }
}

// A client that sends a large pipelined batch before it reads: the proxy answers the first
// request, ends the connection, and must still read away the rest, or its close resets the
// connection, and on a real network the reset can destroy the answer before the client reads it.
// Loopback delivers the answer before the reset, so the reset itself is what shows the fault.
TEST_F(HttpExchange, AnswersThatEndTheConnectionSurviveABatchTheClientIsStillSending)
{
    ASSERT_TRUE(script_start(&site, ok_answer));
    // The only route is bound to the host name, so the second case below matches no route, while
    // the padded requests of the batch would be served if the proxy went on to them.
    start_per_request({{"known", "/", site.port, ""}});
    std::string batch;
    // One request is 244 bytes, so the loop stops after 2149 of them, at 524356 bytes.
    while (batch.size() < 512 * 1024)
        batch += "GET /next HTTP/1.1\r\nHost: known\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    const struct {
        const char *name;
        std::string first;
        std::string status;
    } cases[] = {
        {"refused request", "GET / HTTP/1.1\r\nHost: exa mple\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"no route", "GET / HTTP/1.1\r\nHost: unknown\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},
    };
    for (const auto &c : cases) {
        int fd = client_connect(port);
        ASSERT_NE(fd, -1);
        // The whole batch goes out before the first read, as a pipelining client may do.
        bool sent = false;
        // The join comes straight after the start, so nothing is read until the send is over. It
        // also makes sent readable without a lock and keeps the captured references valid for as
        // long as the thread runs.
        std::thread sender([fd, &c, &batch, &sent] { sent = send_text(fd, c.first + batch); });
        sender.join();
        EXPECT_TRUE(sent) << c.name << ": the proxy reset the connection while the client was sending";
        std::string answer;
        EXPECT_TRUE(recv_to_clean_close(fd, &answer)) << c.name << ": the connection ended in a reset";
        close(fd);
        EXPECT_EQ(first_line(answer), c.status) << c.name;
        EXPECT_EQ(answer.back(), '\n') << c.name << ": the answer is cut";
    }
    // The batch names the known host, so an empty record shows that the proxy discarded those
    // requests rather than routing them.
    EXPECT_EQ(script_requests(&site).size(), 0u) << "a request after the refused one was forwarded";
}

TEST_F(HttpExchange, NoRouteAndUnreachableBackendGetTheFixedAnswers)
{
    ASSERT_TRUE(script_start(&site, ok_answer));
    RefusedPort closed;
    ASSERT_NE(closed.fd, -1);
    start_per_request({{"known", "/", site.port, ""}, {"", "/down/", closed.port, ""}});
    int fd = client_connect(port);
    // The first request is served; the second matches no route.
    ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: known\r\n\r\nGET / HTTP/1.1\r\nHost: other\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(recv_to_close(fd, &answer));
    close(fd);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + std::string(NO_ROUTE_RESPONSE));

    fd = client_connect(port);
    ASSERT_TRUE(send_text(fd, "GET /down/x HTTP/1.1\r\nHost: any\r\n\r\n"));
    answer.clear();
    EXPECT_TRUE(recv_to_close(fd, &answer));
    close(fd);
    EXPECT_EQ(answer, BACKEND_FAILED_RESPONSE);
    std::string report = proxy_runtime_status();
    EXPECT_EQ(route_status_number(report, 0, "hits"), 1);
    EXPECT_EQ(route_status_number(report, 1, "hits"), 0);
    EXPECT_EQ(route_status_number(report, 1, "errors"), 1);
}

// Clients that reset their connection right after the request, before the connect to the dead
// backend has failed: each connect still runs its course and counts as the route's error, as in
// the tunnel mode (the relay's vanishing peers), on either engine.
TEST_F(HttpExchange, ARefusedConnectCountsEvenWhenItsClientHasResetAlready)
{
    RefusedPort closed;
    ASSERT_NE(closed.fd, -1);
    start_per_request({{"", "/", closed.port, ""}});
    constexpr int CLIENTS = 4;
    for (int i = 0; i < CLIENTS; i++) {
        int fd = client_connect(port);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        linger abort_on_close = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        close(fd);
    }
    // A connection's errors are counted before it closes.
    ASSERT_TRUE(wait_status_number("total_connections", CLIENTS, 5000));
    ASSERT_TRUE(wait_status_number("active_connections", 0, 5000));
    EXPECT_EQ(route_status_number(status_report(), 0, "errors"), CLIENTS);
}

// ---- every request routed and rewritten ----

TEST_F(HttpExchange, EveryRequestOnOneConnectionIsRoutedAndRewritten)
{
    start_two(ok_answer, ok_answer);
    int fd = client_connect(port);
    // The names are in mixed case on purpose: the forged lines must be found whatever their
    // spelling, or the backend would see two values for one field.
    const std::string forged = "X-Forwarded-For: 6.6.6.6\r\nx-forwarded-proto: gopher\r\nX-Forwarded-Host: evil\r\n";
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: site.example\r\n" + forged + "\r\n",
        "GET /api/x HTTP/1.1\r\nHost: site.example\r\n" + forged + "\r\n",
        "POST /api/y HTTP/1.1\r\nHost: site.example\r\nContent-Length: 3\r\n" + forged + "\r\nabc",
        "GET / HTTP/1.1\r\nHost: site.example:8080\r\n" + forged + "\r\n",
    };
    // Each answer is read in full before the next request goes out, so the backend connection of
    // the last exchange is free again when its route is next needed.
    for (const std::string &request : requests) {
        ASSERT_TRUE(send_text(fd, request));
        EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    close(fd);
    std::vector<std::string> at_site = script_requests(&site);
    std::vector<std::string> at_api = script_requests(&api);
    ASSERT_EQ(at_site.size(), 2u);
    ASSERT_EQ(at_api.size(), 2u);
    // The block stops before the host, which each expected request adds for itself. It stands
    // behind the client's own remaining headers, and a port in Host is kept, as in
    // site.example:8080.
    const std::string block = "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: ";
    EXPECT_EQ(at_site[0], "GET / HTTP/1.1\r\nHost: site.example\r\n" + block + "site.example\r\n\r\n");
    EXPECT_EQ(at_api[0], "GET /api/x HTTP/1.1\r\nHost: site.example\r\n" + block + "site.example\r\n\r\n");
    EXPECT_EQ(at_api[1],
              "POST /api/y HTTP/1.1\r\nHost: site.example\r\nContent-Length: 3\r\n" + block + "site.example\r\n\r\nabc");
    EXPECT_EQ(at_site[1], "GET / HTTP/1.1\r\nHost: site.example:8080\r\n" + block + "site.example:8080\r\n\r\n");
    // One backend connection per route: the site's waited in its pool during the api requests.
    EXPECT_EQ(site.accepted.load(), 1);
    EXPECT_EQ(api.accepted.load(), 1);
    std::string report = proxy_runtime_status();
    EXPECT_EQ(route_status_number(report, 0, "hits"), 2);
    EXPECT_EQ(route_status_number(report, 1, "hits"), 2);
}

TEST_F(HttpExchange, RequestsReachTheBackendRebuiltFromTheirParts)
{
    start_two(ok_answer, ok_answer);
    const std::string site_host = "127.0.0.1:" + std::to_string(site.port);
    const std::string block = "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: ";
    struct Case {
        const char *name;
        std::string sent;
        bool to_api;
        std::string received;
    };
    const Case cases[] = {
        {"absolute form: the authority replaces Host",
         "GET http://other.test/first HTTP/1.1\r\nHost: example.test\r\nX-A: 1\r\n\r\n", false,
         "GET /first HTTP/1.1\r\nHost: other.test\r\nX-A: 1\r\n" + block + "other.test\r\n\r\n"},
        {"absolute https form routed on its path, port kept",
         "GET HTTPS://other.test:8443/api/x?q=1 HTTP/1.1\r\nHost: example.test\r\n\r\n", true,
         "GET /api/x?q=1 HTTP/1.1\r\nHost: other.test:8443\r\n" + block + "other.test:8443\r\n\r\n"},
        {"absolute form without a path asks for the root", "GET http://other.test?x HTTP/1.1\r\nHost: h\r\n\r\n",
         false, "GET /?x HTTP/1.1\r\nHost: other.test\r\n" + block + "other.test\r\n\r\n"},
        {"dot-segments removed before the route is chosen", "GET /x/../api/./y HTTP/1.1\r\nHost: h\r\n\r\n", true,
         "GET /api/y HTTP/1.1\r\nHost: h\r\n" + block + "h\r\n\r\n"},
        {"the query is left as it is", "GET /api/a/..?p=/../%2F HTTP/1.1\r\nHost: h\r\n\r\n", true,
         "GET /api/?p=/../%2F HTTP/1.1\r\nHost: h\r\n" + block + "h\r\n\r\n"},
        {"HTTP/1.2 is served as HTTP/1.1", "GET /first HTTP/1.2\r\nHost: h\r\n\r\n", false,
         "GET /first HTTP/1.1\r\nHost: h\r\n" + block + "h\r\n\r\n"},
        {"a bracketed address in Host", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", false,
         "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n" + block + "[::1]:8080\r\n\r\n"},
        {"repeated slashes merged before the route is chosen", "GET //api//x/ HTTP/1.1\r\nHost: h\r\n\r\n", true,
         "GET /api/x/ HTTP/1.1\r\nHost: h\r\n" + block + "h\r\n\r\n"},
        {"Content-Length without its leading zeros",
         "POST /api/n HTTP/1.1\r\nHost: h\r\nContent-Length: 010\r\n\r\n0123456789", true,
         "POST /api/n HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n" + block + "h\r\n\r\n0123456789"},
        {"OPTIONS * routed as the root would be", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", false,
         "OPTIONS * HTTP/1.1\r\nHost: h\r\n" + block + "h\r\n\r\n"},
        {"HTTP/1.0 without Host names the target's address", "OPTIONS / HTTP/1.0\r\n\r\n", false,
         "OPTIONS / HTTP/1.1\r\nHost: " + site_host + "\r\n" + block + site_host + "\r\n\r\n"},
    };
    size_t api_seen = 0;
    size_t site_seen = 0;
    for (const Case &c : cases) {
        int fd = client_connect(port);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_text(fd, c.sent)) << c.name;
        // An HTTP/1.0 client is told that the connection closes.
        std::string answer = recv_until(fd, "\r\n\r\nok");
        EXPECT_EQ(first_line(answer), "HTTP/1.1 200 OK") << c.name;
        EXPECT_NE(answer.find("\r\nContent-Length: 2\r\n"), std::string::npos) << c.name;
        close(fd);
        std::vector<std::string> seen = script_requests(c.to_api ? &api : &site);
        size_t *count = c.to_api ? &api_seen : &site_seen;
        ASSERT_EQ(seen.size(), *count + 1) << c.name << ": not routed to " << (c.to_api ? "api" : "site");
        EXPECT_EQ(seen[(*count)++], c.received) << c.name;
    }
}

TEST_F(HttpExchange, AnAbsoluteFormTargetIsRoutedOnItsAuthority)
{
    ASSERT_TRUE(script_start(&site, ok_answer));
    ASSERT_TRUE(script_start(&api, ok_answer));
    // Host h with the path /x fits neither route. Only the authority a, taken from the target,
    // leads to site, so routing on the Host line would give the no-route answer instead.
    start_per_request({{"a", "/", site.port, ""}, {"", "/q", api.port, ""}});
    int fd = client_connect(port);
    ASSERT_TRUE(send_text(fd, "GET http://a/x HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    close(fd);
    std::vector<std::string> seen = script_requests(&site);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(first_line(seen[0]), "GET /x HTTP/1.1");
}

TEST_F(HttpExchange, TrailersLoseTheFieldsNoTrailerMayCarry)
{
    // The scripted backend knows no chunked framing and never answers: the response time-out
    // ends each exchange.
    start_two([](const std::string &) { return Scripted{"", false}; }, ok_answer, "\"response_timeout_ms\":300,");
    // The closing blank line is left out, so that the expected text can put the forwarding lines
    // behind these headers and the sent text can end them directly.
    const std::string head = "POST /api/up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n";
    const std::string forwarded =
        head + "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: h\r\n\r\n";
    // Content-Length and Transfer-Encoding in trailers the parser refuses itself.
    const std::string trailers = "Host: evil.test\r\nX-Forwarded-For: 6.6.6.6\r\nAuthorization: Basic eA==\r\n"
                                 "X-Sum:\t 12 \r\nCookie: a=b\r\nx-forwarded-host: evil\r\n";
    // Of the six trailer fields only X-Sum remains, with the tab and blanks around its value
    // reduced to the usual single space.
    const std::string expected = forwarded + "3\r\nabc\r\n0\r\nX-Sum: 12\r\n\r\n";
    // In one piece with the head, and split inside the trailer section.
    for (int split : {0, 1}) {
        int fd = client_connect(port);
        const std::string sent = head + "\r\n3\r\nabc\r\n0\r\n" + trailers + "\r\n";
        // The last 40 bytes are the closing blank line (2), the x-forwarded-host line (24), the
        // Cookie line (13) and one line feed. The cut therefore falls between the carriage return
        // and the line feed that end the X-Sum line.
        size_t cut = split ? sent.size() - 40 : sent.size();
        ASSERT_TRUE(send_text(fd, sent.substr(0, cut)));
        if (split) {
            // The pause lets the first piece arrive alone; sent back to back, the two could be
            // read as one.
            usleep(50000);
            ASSERT_TRUE(send_text(fd, sent.substr(cut)));
        }
        // The raw record keeps growing over both rounds, so the wait is for one expected length in
        // the first round and two in the second.
        std::string raw = wait_raw(&api, expected.size() * (size_t)(split + 1));
        // Compares only the tail, which belongs to this round. The min keeps the start position
        // from going below zero when fewer bytes came than expected.
        EXPECT_EQ(raw.substr(raw.size() - std::min(raw.size(), expected.size())), expected) << "split " << split;
        close(fd);
    }
}

TEST_F(HttpExchange, HopByHopHeadersStayOnTheirHop)
{
    start_two(ok_answer, [](const std::string &) {
        return Scripted{"HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Private\r\nKeep-Alive: timeout=5\r\n"
                        "X-Private: secret\r\nX-Kept: 1\r\nContent-Length: 2\r\n\r\nok",
                        false};
    });
    int fd = client_connect(port);
    ASSERT_TRUE(send_text(fd, "GET /a HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, X-Hop, Content-Length\r\n"
                              "X-Hop: 1\r\nKeep-Alive: 300\r\nProxy-Connection: keep-alive\r\nTE: trailers\r\n"
                              "Trailer: X-T\r\nUpgrade: h2c\r\nX-End: 2\r\n\r\n"));
    const std::string kept = "HTTP/1.1 200 OK\r\nX-Kept: 1\r\nContent-Length: 2\r\n\r\nok";
    EXPECT_EQ(recv_bytes(fd, kept.size()), kept);
    // A client's close ends the client's connection after the answer, not the backend's.
    ASSERT_TRUE(send_text(fd, "GET /b HTTP/1.0\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(recv_to_close(fd, &answer));
    close(fd);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nX-Kept: 1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    std::vector<std::string> seen = script_requests(&site);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "GET /a HTTP/1.1\r\nHost: h\r\nX-End: 2\r\nX-Forwarded-For: 127.0.0.1\r\n"
                       "X-Forwarded-Proto: http\r\nX-Forwarded-Host: h\r\n\r\n");
    // The proxy speaks HTTP/1.1 to the backend, which keeps its connection for reuse; a request
    // of HTTP/1.0 without Host names the host its route implies, as HTTP/1.1 asks.
    const std::string implied = "127.0.0.1:" + std::to_string(site.port);
    EXPECT_EQ(seen[1], "GET /b HTTP/1.1\r\nHost: " + implied + "\r\nX-Forwarded-For: 127.0.0.1\r\n"
                       "X-Forwarded-Proto: http\r\nX-Forwarded-Host: " + implied + "\r\n\r\n");
    EXPECT_EQ(site.accepted.load(), 1);
}

TEST_F(HttpExchange, PipelinedRequestsAreAnsweredInOrder)
{
    // Builds a responder that signs its answers with a name, so that the combined answer shows
    // both which backend served a request and in what order.
    auto named = [](const char *who) {
        return [who](const std::string &head) {
            // Takes the target out of a GET line: 4 skips the method and its space. In "GET /api/1
            // HTTP/1.1" the next space is at 10, so 6 characters are taken and the body becomes
            // "api /api/1", 10 bytes long.
            std::string body = std::string(who) + " " + head.substr(4, head.find(' ', 4) - 4);
            return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                            false};
        };
    };
    start_two(named("api"), named("site"));
    int fd = client_connect(port);
    // All three requests leave in one send and alternate between the routes, so the middle answer
    // comes from a different backend than its neighbours. Connection: close on the last gives
    // recv_to_close its end.
    ASSERT_TRUE(send_text(fd, "GET /api/1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"
                              "GET /api/3 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(recv_to_close(fd, &answer));
    close(fd);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\napi /api/1"
                      "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsite /2"
                      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\napi /api/3");
}

// The parser passes over stray line ends before a request line; the forwarded head starts at
// the request line itself (a fuzz find: "\r\r\n" once went out as the request line).
TEST_F(HttpExchange, LineEndsBeforeARequestLineAreNotForwarded)
{
    start_two(ok_answer, ok_answer);
    int fd = client_connect(port);
    ASSERT_TRUE(send_text(fd, "\r\r\n\nGET /1 HTTP/1.1\r\nHost: h\r\n\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(recv_bytes(fd, 80), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    close(fd);
    const std::string block = "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: h\r\n\r\n";
    // The raw record is compared instead of the split requests, so a stray line end that was
    // passed on would show up wherever it landed.
    EXPECT_EQ(script_raw(&site), "GET /1 HTTP/1.1\r\nHost: h\r\n" + block + "GET /2 HTTP/1.1\r\nHost: h\r\n" + block);
}

// ---- response framing ----

TEST_F(HttpExchange, ResponsesKeepTheirFramingOnAKeptConnection)
{
    // The second chunk size is hexadecimal: 10 stands for 16 bytes, which makes 19 with the first
    // 3. The extension and the trailer are there because both must reach an HTTP/1.1 client
    // unchanged.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                                "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-Sum: 19\r\n\r\n";
    // The responder picks its answer by request line. The HEAD and 304 answers announce a body
    // that never comes, so a proxy that waited for it would hang, or would take the next answer
    // for that body.
    start_two(ok_answer, [chunked](const std::string &head) {
        std::string line = first_line(head);
        if (line == "HEAD /head HTTP/1.1")
            return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false};
        if (line == "HEAD /head-chunked HTTP/1.1")
            return Scripted{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false};
        if (line == "GET /204 HTTP/1.1")
            return Scripted{"HTTP/1.1 204 No Content\r\n\r\n", false};
        if (line == "GET /304 HTTP/1.1")
            return Scripted{"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false};
        if (line == "GET /interim HTTP/1.1")
            return Scripted{"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!",
                            false};
        if (line == "GET /chunked HTTP/1.1")
            return Scripted{chunked, false};
        return ok_answer(head);
    });
    struct Step {
        std::string request;
        std::string answer;
    };
    const Step steps[] = {
        {"HEAD /head HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
        {"HEAD /head-chunked HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"GET /204 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
        {"GET /304 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"},
        {"GET /interim HTTP/1.1\r\nHost: h\r\n\r\n",
         "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n!"},
        {"GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n", chunked},
        {"GET /last HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    };
    int fd = client_connect(port);
    for (const Step &step : steps) {
        ASSERT_TRUE(send_text(fd, step.request));
        // Reads exactly the expected number of bytes, so a surplus byte in one answer would shift
        // the next one and fail there.
        EXPECT_EQ(recv_bytes(fd, step.answer.size()), step.answer) << first_line(step.request);
    }
    // Nothing more arrived than each answer: the framing held.
    pollfd entry = {fd, POLLIN, 0};
    // A close would make the socket readable too, so 0 also means that the client connection is
    // still open.
    EXPECT_EQ(poll(&entry, 1, 100), 0);
    close(fd);
    // Seven exchanges on a single backend connection: the proxy found the end of each response
    // without needing a close.
    EXPECT_EQ(site.accepted.load(), 1);
}

TEST_F(HttpExchange, AnHttp10ClientGetsAChunkedBodyWithoutItsFraming)
{
    start_two(ok_answer, [](const std::string &) {
        return Scripted{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
                        "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-Sum: 19\r\n\r\n",
                        false};
    });
    int fd = client_connect(port);
    // The client asks to keep the connection, but without chunks and without a length only a close
    // can mark the end of the body, so the proxy answers with Connection: close.
    ASSERT_TRUE(send_text(fd, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(recv_to_close(fd, &answer));
    close(fd);
    // The chunk sizes, the extension and the trailer are gone, and so is the Transfer-Encoding
    // line; the 3 and 16 data bytes are joined.
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\n\r\nabc0123456789abcdef");
}

TEST_F(HttpExchange, ResponseDelimitedByCloseEndsTheClientConnection)
{
    start_two(ok_answer, [](const std::string &) {
        // There is neither a length nor chunked framing, so the backend's close, asked for by the
        // true, is what ends this body.
        return Scripted{"HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n" + std::string(100000, 'x'), true};
    });
    int fd = client_connect(port);
    // The second request is already waiting when the first answer begins. It must not be
    // forwarded, because the connection ends with that answer; the single recorded request below
    // proves it.
    ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /never HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(recv_to_close(fd, &answer));
    close(fd);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\n\r\n" + std::string(100000, 'x'));
    EXPECT_EQ(script_requests(&site).size(), 1u);
}

TEST_F(HttpExchange, ChunkedRequestBodyStaysChunkedAndStreams)
{
    // The scripted backend knows no chunked framing: it answers only when the last chunk and the
    // empty trailer look like the end of a head to it.
    start_two([](const std::string &head) { return head.compare(0, 4, "POST") == 0 ? Scripted{"", false} : ok_answer(head); },
              ok_answer);
    const std::string head = "POST /api/up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n";
    const std::string forwarded =
        head + "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: h\r\n\r\n";
    int fd = client_connect(port);
    ASSERT_TRUE(send_text(fd, head + "\r\n4\r\nabcd\r\n"));
    // The head and the first chunk reach the backend before the rest of the body exists.
    EXPECT_EQ(wait_raw(&api, forwarded.size() + 9), forwarded + "4\r\nabcd\r\n");
    const std::string rest = "3;x=y\r\nxyz\r\n0\r\nX-Trailer: t\r\n\r\n";
    ASSERT_TRUE(send_text(fd, rest));
    // To the backend the head is a first request, which it leaves unanswered because it begins
    // with POST. The chunks up to the blank line behind the trailer look like a second one, which
    // does not, and so ok_answer replies.
    EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(script_raw(&api), forwarded + "4\r\nabcd\r\n" + rest);
    close(fd);
}

TEST_F(HttpExchange, ExpectContinueGetsTheBackendsInterimAnswer)
{
    start_two(ok_answer, ok_answer);
    int fd = client_connect(port);
    ASSERT_TRUE(send_text(fd, "PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The body is held back until these 25 bytes arrive. A proxy that waited for the body before
    // it forwarded the head would leave both sides waiting.
    EXPECT_EQ(recv_bytes(fd, 25), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(send_text(fd, "hello"));
    EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    close(fd);
    ASSERT_EQ(script_requests(&site).size(), 1u);
    // The last 9 bytes are the end of the head (4) and the body (5), so the body follows the head
    // directly.
    EXPECT_EQ(script_requests(&site)[0].substr(script_requests(&site)[0].size() - 9), "\r\n\r\nhello");
}

TEST_F(HttpExchange, BadResponsesGetA502AndEndBothConnections)
{
    // Each path provokes a different fault: line ends without a carriage return, lengths that
    // disagree, no status line, a switch of protocol nobody asked for, a head that is too long,
    // and silence.
    start_two(ok_answer, [](const std::string &head) {
        std::string line = first_line(head);
        if (line == "GET /bare-lf HTTP/1.1")
            return Scripted{"HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false};
        if (line == "GET /two-lengths HTTP/1.1")
            return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false};
        if (line == "GET /not-http HTTP/1.1")
            return Scripted{"SSH-2.0-OpenSSH\r\n", false};
        if (line == "GET /unasked-101 HTTP/1.1")
            return Scripted{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n", false};
        if (line == "GET /huge-head HTTP/1.1")
            return Scripted{"HTTP/1.1 200 OK\r\nX-Big: " + std::string(17000, 'b') + "\r\n\r\n", false};
        return Scripted{"", true};  // closes without a byte
    });
    // This text is for a backend that sent something unusable. One that closes without a byte gets
    // BACKEND_FAILED_RESPONSE instead, as in the last case.
    const std::string bad = answer_text("502 Bad Gateway", "bad response from backend\n");
    const std::pair<std::string, std::string> cases[] = {
        {"/bare-lf", bad}, {"/two-lengths", bad}, {"/not-http", bad}, {"/unasked-101", bad}, {"/huge-head", bad},
        {"/silent", BACKEND_FAILED_RESPONSE},
    };
    for (const auto &c : cases) {
        int fd = client_connect(port);
        ASSERT_TRUE(send_text(fd, "GET " + c.first + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        std::string answer;
        EXPECT_TRUE(recv_to_close(fd, &answer)) << c.first;
        close(fd);
        // The whole answer is compared, so no byte of the bad response may reach the client,
        // neither before the 502 nor after it.
        EXPECT_EQ(answer, c.second) << c.first;
    }
}

// ---- the backend connection ----

TEST_F(HttpExchange, KeptBackendConnectionClosedByTheBackendIsReplacedForIdempotentRequests)
{
    // Every answer closes the backend connection right after it, without saying so.
    start_two(ok_answer, [](const std::string &) { return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true}; });
    int fd = client_connect(port);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(send_text(fd, "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << i;
        // Gives the backend's close time to reach the proxy, so that the next request finds the
        // kept connection already ended.
        usleep(20000);
    }
    close(fd);
    EXPECT_EQ(site.accepted.load(), 3);
    // Three requests over three connections: each was read once, so replacing a connection did not
    // send a request twice.
    EXPECT_EQ(script_requests(&site).size(), 3u);
    EXPECT_EQ(route_status_number(proxy_runtime_status(), 1, "hits"), 3);
}

// ---- idle backend connections shared between clients ----

// Clients one after another, each with one request and Connection: close, as a load generator's
// one-request connections are.
void one_request_clients(int port, int clients, const std::string &path)
{
    for (int i = 0; i < clients; i++) {
        int fd = client_connect(port);
        // Connection: close ends only the client's side. The loop waits for that close before the
        // next client connects, so the clients never overlap and one backend connection can serve
        // them in turn.
        ASSERT_TRUE(send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
        std::string answer;
        EXPECT_TRUE(recv_to_close(fd, &answer));
        close(fd);
        EXPECT_EQ(first_line(answer), "HTTP/1.1 200 OK") << i;
    }
}

TEST_F(HttpExchange, ClientsOneAfterAnotherShareOneBackendConnection)
{
    start_two(ok_answer, ok_answer, "", true);
    one_request_clients(port, 5, "/");
    one_request_clients(port, 3, "/api/x");
    EXPECT_EQ(site.accepted.load(), 1);
    EXPECT_EQ(api.accepted.load(), 1);
    std::string report = proxy_runtime_status();
    EXPECT_EQ(route_status_number(report, 1, "hits"), 5);
    EXPECT_EQ(route_status_number(report, 0, "hits"), 3);
}

TEST_F(HttpExchange, NoIdleConnectionsMeansOneBackendConnectionPerVisit)
{
    start_two(ok_answer, ok_answer, "\"backend_idle_max\":0,");
    one_request_clients(port, 4, "/");
    // With nothing kept idle the count equals the number of clients; the same clients with the
    // default setting needed one connection.
    EXPECT_EQ(site.accepted.load(), 4);
}

TEST_F(HttpExchange, IdleConnectionsPastTheirTimeAreNotReused)
{
    start_two(ok_answer, ok_answer, "\"backend_idle_ms\":100,", true);
    one_request_clients(port, 2, "/");
    EXPECT_EQ(site.accepted.load(), 1);
    usleep(250000);
    one_request_clients(port, 1, "/");
    EXPECT_EQ(site.accepted.load(), 2);
}

// Three clients whose answers take a while hold three backend connections at once.
void three_slow_clients_at_once(int port)
{
    int fds[3];
    // The requests go out without reading in between, so all three are waiting at the same time
    // and none can take over a connection another has finished with.
    for (int &fd : fds) {
        fd = client_connect(port);
        ASSERT_TRUE(send_text(fd, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    for (int fd : fds) {
        EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        close(fd);
    }
    // A client may have its answer before its session is over. Waiting for zero makes sure the
    // backend connections have been kept or closed before the caller goes on.
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
}

TEST_F(HttpExchange, IdleConnectionsAreBoundedPerRoute)
{
    start_two(ok_answer, [](const std::string &head) {
        if (first_line(head) == "GET /slow HTTP/1.1")
            usleep(200000);
        return ok_answer(head);
    }, "\"backend_idle_max\":2,", true);
    three_slow_clients_at_once(port);
    EXPECT_EQ(site.accepted.load(), 3);
    // Two of the three stayed in the pool, the third was closed: the next three need one new.
    three_slow_clients_at_once(port);
    EXPECT_EQ(site.accepted.load(), 4);
}

TEST_F(HttpExchange, PooledConnectionsTheBackendClosedAreSkipped)
{
    // The backend closes each connection a moment after its answer, without saying so.
    start_two(ok_answer, [](const std::string &) { return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true}; });
    for (int i = 0; i < 3; i++) {
        one_request_clients(port, 1, "/");
        usleep(20000);
    }
    int fd = client_connect(port);
    // A POST must not be repeated after a failure, so its success shows that the closed
    // connections were noticed before the request was sent, not repaired by a retry.
    ASSERT_TRUE(send_text(fd, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx"));
    EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    close(fd);
    // One connection for each of the three clients in the loop and one for the POST.
    EXPECT_EQ(site.accepted.load(), 4);
    EXPECT_EQ(script_requests(&site).size(), 4u);
    EXPECT_EQ(route_status_number(proxy_runtime_status(), 1, "errors"), 0);
}

// A backend that closes each connection right after its answer, without saying so: the proxy
// must not hand the closed connection to the client's next request and wait on it for an answer
// (the response limit here would make such a wait plain). Each next request is served at once.
TEST_F(HttpExchange, AfterABackendClosesBehindItsAnswerTheClientsNextRequestIsServedAtOnce)
{
    start_two(ok_answer, [](const std::string &) { return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true}; },
              "\"response_timeout_ms\":15000,");
    int fd = client_connect(port);
    const char *methods[] = {"GET", "DELETE", "GET", "OPTIONS", "GET", "GET"};
    for (const char *method : methods) {
        long long sent = now_ms();
        ASSERT_TRUE(send_text(fd, std::string(method) + " /next HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") << method;
        EXPECT_LT(now_ms() - sent, 2000) << method << " waited on a closed backend connection";
    }
    close(fd);
    EXPECT_EQ(route_status_number(proxy_runtime_status(), 1, "errors"), 0);
    EXPECT_EQ(script_requests(&site).size(), 6u);
}

TEST_F(HttpExchange, ARequestOnAPooledConnectionClosedUnderItIsRetriedOnlyWhenIdempotent)
{
    // Each answer is followed, 300 ms later, by the close of its connection, unread bytes and all:
    // a request that takes the pooled connection meanwhile meets the close.
    start_two(ok_answer, [](const std::string &) {
        return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 300};
    }, "", true);
    struct Case {
        std::string request;
        std::string answer_start;
        int accepted;    // backend connections in all after the case
        size_t seen;     // requests the backend read in all
    };
    const Case cases[] = {
        {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 502 Bad Gateway", 1, 1},
        {"GET /g HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK", 3, 3},
    };
    for (const Case &c : cases) {
        one_request_clients(port, 1, "/");
        int fd = client_connect(port);
        ASSERT_TRUE(send_text(fd, c.request));
        std::string answer = recv_bytes(fd, 25);
        close(fd);
        EXPECT_EQ(answer.substr(0, c.answer_start.size()), c.answer_start) << first_line(c.request);
        usleep(400000);
        EXPECT_EQ(site.accepted.load(), c.accepted) << first_line(c.request);
        EXPECT_EQ(script_requests(&site).size(), c.seen) << first_line(c.request);
    }
    // The POST's 502 is an error of the route; the GET's retry hid the close from its client.
    EXPECT_EQ(route_status_number(proxy_runtime_status(), 1, "errors"), 1);
}

TEST_F(HttpExchange, StrayBytesBeforeAnAnswerOnAPooledConnectionAreRetriedOnANewOne)
{
    // The backend's answer to a HEAD announces a body it sends late, in front of its next answer:
    // to the proxy, that answer does not begin with a status line.
    std::atomic<int> calls{0};
    start_two(ok_answer, [&calls](const std::string &head) {
        int call = calls++;
        if (head.compare(0, 4, "HEAD") == 0)
            return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false};
        if (call == 1)
            return Scripted{"helloHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false};
        return ok_answer(head);
    }, "", true);
    int fd = client_connect(port);
    ASSERT_TRUE(send_text(fd, "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(recv_bytes(fd, 38), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    close(fd);
    fd = client_connect(port);
    ASSERT_TRUE(send_text(fd, "GET /g HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    close(fd);
    EXPECT_EQ(site.accepted.load(), 2) << "the GET was not retried on a new connection";
    EXPECT_EQ(script_requests(&site).size(), 3u);
    EXPECT_EQ(route_status_number(proxy_runtime_status(), 1, "errors"), 0);
}

TEST_F(HttpExchange, ABackendThatClosesBeforeItsAnswerIsAnErrorOfItsRoute)
{
    start_two(ok_answer, [](const std::string &) { return Scripted{"", true}; });
    int fd = client_connect(port);
    ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(recv_to_close(fd, &answer));
    close(fd);
    EXPECT_EQ(answer, BACKEND_FAILED_RESPONSE);
    std::string report = proxy_runtime_status();
    // The connection was made, so this is a hit as well as an error. It was a new one and not
    // taken from the pool, and the GET is not tried again.
    EXPECT_EQ(route_status_number(report, 1, "hits"), 1);
    EXPECT_EQ(route_status_number(report, 1, "errors"), 1);
}

// ---- time limits ----

TEST_F(HttpExchange, HeaderTimeLimitBoundsEachHeadButNotTheWaitBetweenRequests)
{
    start_two(ok_answer, ok_answer, "\"header_timeout_ms\":300,");
    int fd = client_connect(port);
    ASSERT_TRUE(send_text(fd, "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // Idle longer than the limit: the connection stays, and a head sent slowly within it passes.
    usleep(600000);
    // The two parts are 100 ms apart, within the 300 ms, although 600 ms have passed since the
    // last answer. The limit must therefore start with the first byte of the head and not with the
    // end of the last exchange.
    ASSERT_TRUE(send_text(fd, "GET /2 HTTP/1.1\r\n"));
    usleep(100000);
    ASSERT_TRUE(send_text(fd, "Host: h\r\n\r\n"));
    EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // A head that stalls gets the 408 once the limit has passed since its first byte.
    long long started = now_ms();
    ASSERT_TRUE(send_text(fd, "GET /3 HTTP/1.1\r\nHo"));
    std::string answer;
    EXPECT_TRUE(recv_to_close(fd, &answer));
    long long took = now_ms() - started;
    close(fd);
    EXPECT_EQ(first_line(answer), "HTTP/1.1 408 Request Timeout");
    // The lower bound shows that the 408 was caused by the limit and not sent at once; it leaves
    // 20 ms for differences in timing.
    EXPECT_GE(took, 280);
    EXPECT_LT(took, 2000);
    // Only the two complete requests reached the backend; the stalled one was never forwarded.
    EXPECT_EQ(script_requests(&site).size(), 2u);
}

TEST_F(HttpExchange, KeptAliveClientWithoutARequestIsClosedAfterTheIdleLimit)
{
    start_two(ok_answer, ok_answer, "\"idle_timeout_ms\":300,");
    int fd = client_connect(port);
    // Two pauses of 150 ms add up to the whole limit, so the connection survives the loop only
    // because the second request starts the idle time anew.
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        usleep(150000);   // within the limit: the connection stays
    }
    long long idle_since = now_ms();
    std::string rest;
    EXPECT_TRUE(recv_to_close(fd, &rest));
    long long took = now_ms() - idle_since;
    close(fd);
    EXPECT_EQ(rest, "");
    // About 150 ms of the idle time passed in the last pause, so around 150 ms remain when the
    // clock is read; 100 leaves room for variation.
    EXPECT_GE(took, 100);
    EXPECT_LT(took, 1500);
}

TEST_F(HttpExchange, BackendThatDoesNotBeginItsResponseInTimeGetsTheClientA504)
{
    // Three kinds of backend time: no answer at all, an answer after 150 ms, within the 400 ms
    // limit, and an immediate answer to a body that itself takes long to arrive.
    start_two(ok_answer, [](const std::string &head) {
        std::string line = first_line(head);
        if (line == "GET /never HTTP/1.1")
            return Scripted{"", false};
        if (line == "GET /late HTTP/1.1")
            usleep(150000);
        return ok_answer(head);
    }, "\"response_timeout_ms\":400,");
    struct Case {
        std::string request;
        std::string first_line;
    };
    const Case cases[] = {
        {"GET /never HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 504 Gateway Timeout"},
        {"GET /late HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
        // The body arrives over longer than the limit, steadily: the backend's time runs from
        // its last bytes.
        {"", "HTTP/1.1 200 OK"},
    };
    for (const Case &c : cases) {
        int fd = client_connect(port);
        long long started = now_ms();
        // An empty request marks the slow body: six bytes at 150 ms each take about 900 ms, more
        // than twice the limit, but no single gap reaches it.
        if (c.request.empty()) {
            ASSERT_TRUE(send_text(fd, "POST /slow-body HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\nConnection: close\r\n\r\n"));
            for (int i = 0; i < 6; i++) {
                usleep(150000);
                ASSERT_TRUE(send_text(fd, "x"));
            }
        } else {
            ASSERT_TRUE(send_text(fd, c.request));
        }
        std::string answer;
        EXPECT_TRUE(recv_to_close(fd, &answer));
        close(fd);
        EXPECT_EQ(first_line(answer), c.first_line) << c.request;
        EXPECT_LT(now_ms() - started, 3000) << c.request;
    }
    // A 504 is not counted as an error of the route, unlike a backend that closes early.
    EXPECT_EQ(route_status_number(proxy_runtime_status(), 1, "errors"), 0);
}

// The limits are kept by the waits that block anyway: kept-alive connections between requests,
// with all three limits on, cost the process no CPU while they wait.
TEST_F(HttpExchange, KeptAliveConnectionsWaitingUnderTheirLimitsCostNoCpu)
{
    start_two(ok_answer, ok_answer, "\"idle_timeout_ms\":60000,\"header_timeout_ms\":60000,");
    std::vector<int> fds;
    // Each connection is served once first, so the 20 sessions are in the wait for a next request
    // and not in the wait for a first one.
    for (int i = 0; i < 20; i++) {
        int fd = client_connect(port);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        fds.push_back(fd);
    }
    timespec before, after;
    // This clock adds up the CPU time of all threads in the process. The proxy runs inside the
    // test, so its threads are included, while the sleep itself costs nothing.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    usleep(500000);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    // The nanosecond part may be negative and still comes out right: from 2.990 s to 3.010 s gives
    // 1000 - 980 = 20 ms.
    double used_ms = (double)(after.tv_sec - before.tv_sec) * 1000.0 + (double)(after.tv_nsec - before.tv_nsec) / 1e6;
    EXPECT_LT(used_ms, 50.0) << "connections waiting for their next request use CPU";
    for (int fd : fds)
        close(fd);
}

// ---- stop ----

TEST_F(HttpExchange, StopEndsKeptAliveConnectionsThatWaitForARequestAtOnce)
{
    start_two(ok_answer, ok_answer);
    int served = client_connect(port);
    ASSERT_TRUE(send_text(served, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(recv_bytes(served, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    int silent = client_connect(port);
    // The second client sends nothing, so this count is the only sign that the proxy has taken it.
    // Without the wait the stop could begin before its session exists.
    ASSERT_TRUE(wait_status_number("active_connections", 2, 3000));
    long long before = now_ms();
    proxy_stop();
    // Without the idle sweep the stop would wait out its whole drain of five seconds.
    EXPECT_LT(now_ms() - before, 1000);
    std::string rest;
    for (int fd : {served, silent}) {
        EXPECT_TRUE(recv_to_close(fd, &rest));
        close(fd);
    }
    // Neither client gets a byte at the stop, only the close.
    EXPECT_EQ(rest, "");
}

// The idle/stop handshake, many times: in every run some kept-alive sessions have waited idle
// for a while and others are just answering a request when the stop begins, so that they enter
// their idle wait while the stop sets stopping and looks for idle sessions. Whichever side is
// first, a session must not be left waiting out the five-second drain.
TEST_F(HttpExchange, EveryStopEndsIdleAndJustIdleSessionsAtOnce)
{
    constexpr int RUNS = 40;
    constexpr int WAITING = 4;           // idle since before the stop
    constexpr int ANSWERING = 8;         // enter their idle wait as the stop begins
    constexpr long long STOP_LIMIT_MS = 2000;
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // The backends serve all the runs; only the proxy is started anew, with the same routes, each
    // time round.
    ASSERT_TRUE(script_start(&api, ok_answer));
    ASSERT_TRUE(script_start(&site, ok_answer));
    for (int run = 0; run < RUNS; run++) {
        start_per_request({{"", "/api/", api.port, ""}, {"", "/", site.port, ""}});
        std::vector<int> fds;
        for (int i = 0; i < WAITING + ANSWERING; i++) {
            int fd = client_connect(port);
            ASSERT_NE(fd, -1) << "run " << run;
            ASSERT_TRUE(send_text(fd, request));
            ASSERT_EQ(recv_bytes(fd, answer.size()), answer) << "run " << run;
            fds.push_back(fd);
        }
        // The last eight get a second request whose answer is not read, so the stop finds them
        // somewhere between reading it and waiting again. The first four are left in their idle
        // wait.
        for (int i = WAITING; i < WAITING + ANSWERING; i++)
            ASSERT_TRUE(send_text(fds[(size_t)i], request));
        // A few microseconds more each run, so that the stop meets the answering sessions at
        // different points of their way back to the idle wait.
        usleep((useconds_t)(run % 10) * 20);
        long long before = now_ms();
        ASSERT_EQ(proxy_stop(), 0);
        EXPECT_LT(now_ms() - before, STOP_LIMIT_MS) << "run " << run << ": a session held the stop";
        std::string rest;
        for (int fd : fds) {
            // Only the close is checked. Whether the second answer still arrives depends on which
            // side was first, so the bytes in rest are not compared.
            EXPECT_TRUE(recv_to_close(fd, &rest)) << "run " << run << ": a client was left open";
            close(fd);
        }
    }
}

// ---- upgrade ----

TEST_F(HttpExchange, WebSocketUpgradeTurnsIntoTheRawRelay)
{
    start_two(ok_answer, [](const std::string &head) {
        // Without an Upgrade line the request gets the ordinary answer, which lets one backend
        // serve both the request before the switch and the switch itself.
        if (head.find("Upgrade: websocket") == std::string::npos)
            return ok_answer(head);
        return Scripted{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false};
    });
    int fd = client_connect(port);
    // An ordinary request goes first, so the upgrade has to work on a client connection that has
    // already carried an exchange.
    ASSERT_TRUE(send_text(fd, "GET /before HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(recv_bytes(fd, 40), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(send_text(fd, "GET /chat HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n"));
    const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    // The 6 extra bytes are the backend's greeting, sent once it has switched. They must follow
    // the 101 head directly, with nothing lost or added at the change to the relay.
    EXPECT_EQ(recv_bytes(fd, switched.size() + 6), switched + "hello\n");
    // Frames both ways, unexamined: these bytes would be no HTTP at all.
    const std::string frame("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(send_text(fd, frame));
        EXPECT_EQ(recv_bytes(fd, frame.size()), frame);
    }
    close(fd);
    std::vector<std::string> seen = script_requests(&site);
    ASSERT_EQ(seen.size(), 2u);
    // Here the Connection line asks for the upgrade, so Upgrade passes and the proxy writes its
    // own Connection: upgrade behind the client's headers. In the hop-by-hop test above an Upgrade
    // line that Connection did not name was dropped.
    EXPECT_EQ(seen[1], "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                       "Connection: upgrade\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\n"
                       "X-Forwarded-Host: h\r\n\r\n");
}

}  // namespace
