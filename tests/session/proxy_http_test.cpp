// The plain-HTTP proxy end to end: exact answers, the forwarded head, routing, counters, bad input, connect limits.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvel_proxy.h"
#include "support/clock.h"
#include "support/counts.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/python_backend.h"
#include "support/report.h"

namespace {

using namespace std::string_literals;

std::string get_request(const std::string &path, const std::string &host)
{
    std::string head = "GET " + path + " HTTP/1.1\r\n";
    if (!host.empty())
        head += "Host: " + host + "\r\n";
    return head + "Connection: close\r\n\r\n";
}

// The python backends serve every test of the suite; each test starts its own proxy and checks
// that it leaves no descriptor and no thread behind.
class ProxyHttp : public ProxyRunTest {
protected:
    static pid_t backend_pid;
    static int backend_ports[3];

    static void SetUpTestSuite()
    {
        std::vector<int> ports;
        backend_pid = start_python_backend(3, &ports);
        for (size_t i = 0; i < ports.size() && i < 3; i++)
            backend_ports[i] = ports[i];
        start_runtime_threads();
    }
    static void TearDownTestSuite() { stop_process(backend_pid); }

    void SetUp() override
    {
        ASSERT_GT(backend_pid, 0) << "python backend did not start";
        ProxyRunTest::SetUp();
    }

};

pid_t ProxyHttp::backend_pid = -1;
int ProxyHttp::backend_ports[3];

TEST_F(ProxyHttp, RequestWithoutRouteGetsThe112ByteAnswer)
{
    start({{"alpha", "/app", backend_ports[0], ""}});
    ASSERT_EQ(strlen(NO_ROUTE_RESPONSE), 112u);
    for (const std::string &request : {get_request("/app", "beta"), get_request("/app", ""),
                                       get_request("/other", "alpha"), get_request("/apps", "alpha")})
        EXPECT_EQ(http_exchange(port, request), NO_ROUTE_RESPONSE) << request;
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    std::string text = status_report();
    EXPECT_EQ(status_number(text, "total_connections"), 4);
    EXPECT_EQ(route_status_number(text, 0, "hits"), 0);
    EXPECT_EQ(route_status_number(text, 0, "errors"), 0);
}

// A client that sent a large body before reading gets the no-route answer and a clean close:
// the close lingers, reading the body away, instead of resetting the connection.
TEST_F(ProxyHttp, NoRouteAnswerToAClientStillSendingEndsWithoutAReset)
{
    start({{"alpha", "/app", backend_ports[0], ""}});
    std::string request = "POST /other HTTP/1.1\r\nHost: alpha\r\nContent-Length: 524288\r\n\r\n";
    request += std::string(524288, 'b');
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    set_socket_timeout(fd, 5000);
    EXPECT_TRUE(send_text(fd, request)) << "the proxy reset the connection while the client was sending";
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        answer.append(buf, (size_t)n);
    EXPECT_EQ(n, 0) << "the connection ended in a reset: " << strerror(errno);
    EXPECT_EQ(answer, NO_ROUTE_RESPONSE);
    close(fd);
}

TEST_F(ProxyHttp, UnreachableBackendGetsThe119ByteAnswer)
{
    RefusedPort closed;
    ASSERT_NE(closed.fd, -1);
    start({{"", "/refused", closed.port, ""}, {"", "/bad-ip", backend_ports[0], "not-an-ip"},
           {"", "/ok", backend_ports[0], ""}});
    ASSERT_EQ(strlen(BACKEND_FAILED_RESPONSE), 119u);
    EXPECT_EQ(http_exchange(port, get_request("/refused", "h")), BACKEND_FAILED_RESPONSE);
    EXPECT_EQ(http_exchange(port, get_request("/refused/again", "h")), BACKEND_FAILED_RESPONSE);
    EXPECT_EQ(http_exchange(port, get_request("/bad-ip", "h")), BACKEND_FAILED_RESPONSE);
    EXPECT_EQ(http_exchange(port, get_request("/ok", "h")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    std::string text = status_report();
    EXPECT_EQ(route_status_number(text, 0, "errors"), 2);
    EXPECT_EQ(route_status_number(text, 0, "hits"), 0);
    EXPECT_EQ(route_status_number(text, 1, "errors"), 1);
    EXPECT_EQ(route_status_number(text, 1, "hits"), 0);
    EXPECT_EQ(route_status_number(text, 2, "errors"), 0);
    EXPECT_EQ(route_status_number(text, 2, "hits"), 1);
    EXPECT_EQ(status_number(text, "total_connections"), 4);
}

// ---- the forwarded head, captured byte for byte by a raw backend socket ----

struct WireCase {
    const char *name;
    std::string client_sends;    // in one send: the head and possibly the start of a body
    std::string later;           // sent by the client after the backend has the head
    std::string backend_gets;    // everything the backend must receive, in order
};

// Test names and failure messages show the case's name rather than its bytes.
void PrintTo(const WireCase &c, std::ostream *os)
{
    *os << c.name;
}

class ForwardedHead : public ProxyHttp, public ::testing::WithParamInterface<WireCase> {};

TEST_P(ForwardedHead, BackendReceivesExactBytes)
{
    const WireCase &c = GetParam();
    int backend_port = 0;
    int listener = listen_loopback(4, &backend_port);
    ASSERT_NE(listener, -1);
    start({{"", "", backend_port, ""}});

    int client = connect_loopback(port);
    ASSERT_NE(client, -1);
    ASSERT_TRUE(send_text(client, c.client_sends));
    int backend = accept_timeout(listener, 5000);
    ASSERT_NE(backend, -1);
    size_t first = c.backend_gets.size() - c.later.size();
    EXPECT_EQ(recv_bytes(backend, first), c.backend_gets.substr(0, first));
    ASSERT_TRUE(send_text(client, c.later));
    EXPECT_EQ(recv_bytes(backend, c.later.size()), c.later);

    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    ASSERT_TRUE(send_text(backend, response));
    EXPECT_EQ(recv_bytes(client, response.size()), response);
    // The client's close reaches the backend as the end of its stream.
    close(client);
    std::string rest;
    EXPECT_TRUE(recv_to_close(backend, &rest));
    EXPECT_EQ(rest, "");
    close(backend);
    close(listener);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(route_status_number(status_report(), 0, "hits"), 1);
}

const std::string FILL_START = "GET /big HTTP/1.1\r\nHost: h\r\nX-Fill: ";
const std::string LARGEST_HEAD = FILL_START + std::string(16383 - FILL_START.size() - 4, 'f') + "\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardedHead,
    ::testing::Values(
        WireCase{"ForwardingLinesReplaced",
                 "POST /up?x=1 HTTP/1.1\r\nHost: Alpha:8080\r\nx-forwarded-for: 10.9.8.7\r\nX-FORWARDED-PROTO: https\r\n"
                 "X-Forwarded-Host: evil\r\nX-Forwarded-Port: 99\r\nContent-Length: 13\r\n\r\nfirst",
                 "\0second\r\n"s,
                 "POST /up?x=1 HTTP/1.1\r\nHost: Alpha:8080\r\nX-Forwarded-Port: 99\r\nContent-Length: 13\r\n"
                 "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: Alpha:8080\r\n\r\n"
                 "first\0second\r\n"s},
        WireCase{"RequestLineOnly", "GET / HTTP/1.0\r\n\r\n", "",
                 "GET / HTTP/1.0\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: -\r\n\r\n"},
        WireCase{"LargestHead", LARGEST_HEAD, "",
                 LARGEST_HEAD.substr(0, LARGEST_HEAD.size() - 2) +
                     "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: h\r\n\r\n"}),
    [](const ::testing::TestParamInfo<WireCase> &info) { return std::string(info.param.name); });

// Only the first head is routed and rewritten: a second request on the same connection goes to
// the same backend as it was sent, even when its path belongs to another route.
TEST_F(ProxyHttp, SecondRequestOnTheConnectionPassesUnchanged)
{
    int backend_port = 0;
    int listener = listen_loopback(4, &backend_port);
    ASSERT_NE(listener, -1);
    start({{"", "/a", backend_port, ""}, {"", "/b", backend_ports[0], ""}});

    int client = connect_loopback(port);
    ASSERT_NE(client, -1);
    ASSERT_TRUE(send_text(client, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
    int backend = accept_timeout(listener, 5000);
    ASSERT_NE(backend, -1);
    std::string first = recv_until(backend, "\r\n\r\n");
    EXPECT_EQ(first, "GET /a HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\n"
                     "X-Forwarded-Host: h\r\n\r\n");
    ASSERT_TRUE(send_text(backend, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"));
    EXPECT_EQ(recv_until(client, "\r\n\r\n1"), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1");

    const std::string second = "GET /b HTTP/1.1\r\nHost: other\r\nX-Forwarded-For: 1.1.1.1\r\n\r\n";
    ASSERT_TRUE(send_text(client, second));
    EXPECT_EQ(recv_bytes(backend, second.size()), second);
    ASSERT_TRUE(send_text(backend, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2"));
    EXPECT_EQ(recv_until(client, "\r\n\r\n2"), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2");
    close(client);
    close(backend);
    close(listener);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    std::string text = status_report();
    EXPECT_EQ(route_status_number(text, 0, "hits"), 1);
    EXPECT_EQ(route_status_number(text, 1, "hits"), 0);
    EXPECT_EQ(status_number(text, "total_connections"), 1);
}

// ---- routing over several real backends ----

TEST_F(ProxyHttp, RoutesReachTheirOwnBackends)
{
    const int a = backend_ports[0], b = backend_ports[1], c = backend_ports[2];
    start({{"alpha", "/", a, ""},
           {"", "/api", b, ""},
           {"*", "/api/orders", c, ""},
           {"beta", "/api", a, ""},
           {"", "/static/", c, ""}});
    struct Case {
        std::string path, host;
        int backend;  // 0: the no-route answer
    };
    const std::vector<Case> cases = {
        {"/x", "alpha", a},           {"/api/1", "ALPHA:8080", b}, {"/api/orders/7", "gamma", c},
        {"/api?q", "beta", a},        {"/static/s.css", "", c},    {"/apix", "gamma", 0},
        {"/static", "gamma", 0},      {"/api", "", b},
        // An absolute-form target routes on its path and its authority, whatever Host says.
        {"http://gamma:80/api/1", "gamma", b}, {"http://alpha", "alpha", a}, {"http://alpha/x", "gamma", a},
    };
    for (const Case &item : cases) {
        std::string response = http_exchange(port, get_request(item.path, item.host));
        if (item.backend == 0) {
            EXPECT_EQ(response, NO_ROUTE_RESPONSE) << item.path << " " << item.host;
            continue;
        }
        EXPECT_NE(response.find("X-Backend-Port: " + std::to_string(item.backend) + "\r\n"), std::string::npos)
            << item.path << " " << item.host << ": " << response;
        // The backend's echo of its head: the proxy's own forwarding lines with the Host as sent.
        std::string forwarded_host = item.host.empty() ? "-" : item.host;
        EXPECT_NE(response.find("X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: " +
                                forwarded_host + "\r\n\r\n"),
                  std::string::npos)
            << response;
    }
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    std::string text = status_report();
    const long want_hits[] = {3, 3, 1, 1, 1};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(route_status_number(text, i, "hits"), want_hits[i]) << "route " << i;
    EXPECT_EQ(status_number(text, "total_connections"), (long)cases.size());
}

// ---- counters ----

TEST_F(ProxyHttp, CountersFollowEverySession)
{
    start({{"", "/", backend_ports[0], ""}});
    for (int i = 0; i < 5; i++) {
        int fd = connect_loopback(port);
        ASSERT_NE(fd, -1);
        close(fd);
    }
    ASSERT_TRUE(wait_status_number("total_connections", 5, 3000));
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(route_status_number(status_report(), 0, "hits"), 0);

    // A relayed connection counts once while it is open, its relay thread not at all.
    int client = connect_loopback(port);
    ASSERT_NE(client, -1);
    ASSERT_TRUE(send_text(client, "GET /keep HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string response = recv_until(client, "X-Forwarded-Host: h\r\n\r\n");
    ASSERT_NE(response.find("200 OK"), std::string::npos) << response;
    std::string text = status_report();
    EXPECT_EQ(status_number(text, "active_connections"), 1);
    EXPECT_EQ(status_number(text, "total_connections"), 6);
    EXPECT_EQ(route_status_number(text, 0, "hits"), 1);
    close(client);
    EXPECT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(status_number(status_report(), "total_connections"), 6);
    EXPECT_EQ(route_status_number(status_report(), 0, "errors"), 0);
}

// ---- bad input ----

struct BadInput {
    const char *name;
    std::string sends;
    bool hang_up_after;          // shut the client's sending side down after sending
    std::string answer_starts;   // empty: the connection is closed without any answer
};

void PrintTo(const BadInput &c, std::ostream *os)
{
    *os << c.name;
}

class BadClient : public ProxyHttp, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadClient, IsAnsweredOrClosedAndTheProxyServesOn)
{
    const BadInput &c = GetParam();
    start({{"", "/", backend_ports[0], ""}});
    int client = connect_loopback(port);
    ASSERT_NE(client, -1);
    set_socket_timeout(client, 5000);
    ASSERT_TRUE(send_text(client, c.sends));
    if (c.hang_up_after)
        shutdown(client, SHUT_WR);
    std::string got;
    EXPECT_TRUE(recv_to_close(client, &got)) << "the proxy kept the connection open";
    if (c.answer_starts.empty())
        EXPECT_EQ(got, "");
    else
        EXPECT_EQ(got.rfind(c.answer_starts, 0), 0u) << got;
    close(client);

    EXPECT_EQ(http_exchange(port, get_request("/after", "h")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    std::string text = status_report();
    EXPECT_EQ(status_number(text, "total_connections"), 2);
    EXPECT_EQ(route_status_number(text, 0, "hits"), c.answer_starts.empty() ? 1 : 2);
    EXPECT_EQ(route_status_number(text, 0, "errors"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadClient,
    ::testing::Values(
        BadInput{"NoSpace", "GARBAGE\r\nHost: h\r\n\r\n", false, ""},
        BadInput{"MethodOf16Bytes", "ABCDEFGHIJKLMNOP / HTTP/1.1\r\nHost: h\r\n\r\n", false, ""},
        BadInput{"MethodOf15BytesReachesTheBackend", "ABCDEFGHIJKLMNO / HTTP/1.1\r\nHost: h\r\n\r\n", false,
                 "HTTP/1.1 501 "},
        BadInput{"OneSpaceOnly", "GET/ x\r\n\r\n", false, ""},
        BadInput{"NulByteInTheHead", "GET /\0 HTTP/1.1\r\nHost: h\r\n\r\n"s, true, ""},
        BadInput{"BufferFullWithoutBlankLine", std::string(16383, 'a'), false, ""},
        BadInput{"HugeHead", "GET / HTTP/1.1\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n", false, ""},
        BadInput{"HeadCutShort", "GET / HTTP/1.1\r\nHost:", true, ""},
        BadInput{"BareLineFeeds", "GET / HTTP/1.1\nHost: h\n\n", true, ""}),
    [](const ::testing::TestParamInfo<BadInput> &info) { return std::string(info.param.name); });

// Backends that accept and then go away: the connection counts as a hit, the client sees the
// close without an answer, and nothing is left open.
TEST_F(ProxyHttp, BackendThatResetsOrClosesEndsTheSession)
{
    int backend_port = 0;
    int listener = listen_loopback(4, &backend_port);
    ASSERT_NE(listener, -1);
    start({{"", "/", backend_port, ""}});
    long round = 0;
    for (bool reset : {true, false}) {
        int client = connect_loopback(port);
        ASSERT_NE(client, -1);
        ASSERT_TRUE(send_text(client, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        int backend = accept_timeout(listener, 5000);
        ASSERT_NE(backend, -1);
        // Only once the proxy has seen its connect succeed; a reset before that is a failed connect.
        ASSERT_TRUE(wait_status_number("hits", ++round, 3000));
        if (reset) {
            linger abort_on_close = {1, 0};
            setsockopt(backend, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        }
        close(backend);
        std::string got;
        EXPECT_TRUE(recv_to_close(client, &got)) << (reset ? "reset" : "close");
        EXPECT_EQ(got, "");
        close(client);
    }
    close(listener);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(route_status_number(status_report(), 0, "hits"), 2);
    EXPECT_EQ(route_status_number(status_report(), 0, "errors"), 0);
}

// ---- the backend connect wait ----

// With more than 1024 descriptors open every socket of the proxy gets a number above 1024, out
// of reach of a select() set; the connect wait must still work both ways.
TEST_F(ProxyHttp, ConnectWaitWorksAboveDescriptor1024)
{
    raise_fd_limit();
    std::vector<int> fillers = {open("/dev/null", O_RDONLY)};
    ASSERT_NE(fillers[0], -1);
    for (;;) {
        int fd = dup(fillers[0]);
        if (fd == -1)
            break;
        fillers.push_back(fd);
        if (fd >= 1100)
            break;
    }
    ASSERT_GE(fillers.back(), 1100) << "could not open enough descriptors";
    RefusedPort closed;
    ASSERT_NE(closed.fd, -1);
    start({{"", "/ok", backend_ports[0], ""}, {"", "/refused", closed.port, ""}});
    EXPECT_EQ(http_exchange(port, get_request("/ok", "h")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(http_exchange(port, get_request("/refused", "h")), BACKEND_FAILED_RESPONSE);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(route_status_number(status_report(), 0, "hits"), 1);
    EXPECT_EQ(route_status_number(status_report(), 1, "errors"), 1);
    proxy_stop();
    for (int fd : fillers)
        close(fd);
}

// A listening socket that never accepts and whose accept queue is full leaves further connects
// pending on loopback: the backend never completes the handshake. The client gets the 119-byte
// answer after the five-second limit, while other clients are served meanwhile.
TEST_F(ProxyHttp, BackendThatNeverCompletesTheHandshakeTimesOutAfterFiveSeconds)
{
    int stuck_port = 0;
    int stuck = listen_loopback(0, &stuck_port);
    ASSERT_NE(stuck, -1);
    std::vector<int> fillers;
    for (int i = 0; i < 2; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)stuck_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, (sockaddr *)&address, sizeof address);
        fillers.push_back(fd);
    }
    // The precondition: one more connect stays pending.
    pollfd probe = {fillers.back(), POLLOUT, 0};
    ASSERT_EQ(poll(&probe, 1, 300), 0) << "the accept queue did not fill up";

    start({{"", "/stuck", stuck_port, ""}, {"", "/ok", backend_ports[0], ""}});
    int client = connect_loopback(port);
    ASSERT_NE(client, -1);
    ASSERT_TRUE(send_text(client, get_request("/stuck", "h")));
    long long started = now_ms();
    EXPECT_EQ(http_exchange(port, get_request("/ok", "h")).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    std::string got;
    EXPECT_TRUE(recv_to_close(client, &got));
    long long waited = now_ms() - started;
    EXPECT_EQ(got, BACKEND_FAILED_RESPONSE);
    EXPECT_GE(waited, 4500);
    EXPECT_LE(waited, 8000);
    close(client);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(route_status_number(status_report(), 0, "errors"), 1);
    EXPECT_EQ(route_status_number(status_report(), 0, "hits"), 0);
    for (int fd : fillers)
        close(fd);
    close(stuck);
}

}  // namespace
