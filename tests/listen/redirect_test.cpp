// The HTTPS redirect responder: the exact 301 texts, how host and path are taken from what the
// client sent, the limits of its reading, and its listener's place in start and stop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/redirect_answer.h"
#include "listen/listener.h"
#include "quorvel_proxy.h"
#include "support/certificates.h"
#include "support/configs.h"
#include "support/counts.h"
#include "support/net.h"
#include "support/report.h"

namespace {

TestPki g_pki;

long long monotonic_now_ms(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

std::string redirect_text(const std::string &location)
{
    return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string build(const std::string &request, int listen_port)
{
    char response[3072];
    size_t length = redirect_build_response(request.c_str(), listen_port, response, sizeof response);
    EXPECT_EQ(length, strlen(response));
    return std::string(response, length);
}

TEST(RedirectResponse, HostAndPathAreTakenFromTheRequest)
{
    struct Case {
        const char *name;
        std::string request;
        int port;
        std::string location;
    };
    const std::string long_path = "/" + std::string(3000, 'p');
    const std::string long_host(300, 'h');
    const Case cases[] = {
        {"port 443 leaves the port out", "GET /a?b=1 HTTP/1.1\r\nHost: example.com:80\r\n\r\n", 443,
         "https://example.com/a?b=1"},
        {"another port is named", "GET /a?b=1 HTTP/1.1\r\nHost: example.com:80\r\n\r\n", 8443,
         "https://example.com:8443/a?b=1"},
        {"host cut at its first colon", "GET / HTTP/1.1\r\nHost: a:b:c\r\n\r\n", 8443, "https://a:8443/"},
        {"IPv6 literal keeps its colons", "GET /x HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", 8443,
         "https://[::1]:8443/x"},
        {"IPv6 literal without port at 443", "GET /x HTTP/1.1\r\nHost: [2001:db8::2]\r\n\r\n", 443,
         "https://[2001:db8::2]/x"},
        {"unclosed bracket cut at its first colon", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 443, "https://[/"},
        {"bracket closed only past a line break", "GET / HTTP/1.1\r\nHost: [::1\nX: ]\r\n\r\n", 443,
         "https://[/"},
        {"header name in any case", "GET /x HTTP/1.1\r\nhOsT: mixed.example\r\n\r\n", 8443,
         "https://mixed.example:8443/x"},
        {"no Host line", "GET /p HTTP/1.1\r\nAccept: */*\r\n\r\n", 8443, "https://localhost:8443/p"},
        {"empty Host value", "GET /p HTTP/1.1\r\nHost: \r\n\r\n", 443, "https://localhost/p"},
        {"nothing received", "", 443, "https://localhost/"},
        {"no request target", "GET\r\nHost: h\r\n\r\n", 443, "https://h/"},
        {"empty request target", "GET  HTTP/1.1\r\nHost: h\r\n\r\n", 443, "https://h/"},
        {"path cut to 2047 bytes", "GET " + long_path + " HTTP/1.1\r\nHost: h\r\n\r\n", 443,
         "https://h" + long_path.substr(0, 2047)},
        {"host cut to 255 bytes", "GET / HTTP/1.1\r\nHost: " + long_host + "\r\n\r\n", 443,
         "https://" + long_host.substr(0, 255) + "/"},
        {"longest host and path at the largest port",
         "GET " + long_path + " HTTP/1.1\r\nHost: " + long_host + "\r\n\r\n", 65535,
         "https://" + long_host.substr(0, 255) + ":65535" + long_path.substr(0, 2047)},
        // Without an HTTP version the target would run across the line end into the next
        // header; the client's line breaks must not reach the Location line.
        {"request line without version", "GET /x\r\nHost: h\r\n\r\n", 8443, "https://h:8443/x"},
        {"request line without version, more headers", "GET /x\r\nSet-Cookie: a=b\r\nHost: h\r\n\r\n", 443,
         "https://h/x"},
        {"bare line feed after the target", "GET /x\nSet-Cookie: a=b\r\nHost: h\r\n\r\n", 443, "https://h/x"},
        {"bare line feed in the Host value", "GET /x HTTP/1.1\r\nHost: h\nSet-Cookie: a=b\r\n\r\n", 443,
         "https://h/x"},
        {"bare carriage return in the Host value", "GET /x HTTP/1.1\r\nHost: h\rSet-Cookie a=b\r\n\r\n", 443,
         "https://h/x"},
        {"normal request line with headers", "GET /x/y?z HTTP/1.0\r\nUser-Agent: t\r\nHost: h\r\n\r\n", 443,
         "https://h/x/y?z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build(c.request, c.port), redirect_text(c.location));
    }
}

// ---- The responder on a real port ----

class RedirectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(shared_test_pki(&g_pki));
    }

    void SetUp() override
    {
        port_ = free_port();
        redirect_port_ = free_port();
    }

    void TearDown() override { proxy_stop(); }

    void start_tls()
    {
        std::vector<int> ports = start_on_free_ports(2, [](const std::vector<int> &free) {
            return tls_config(free[0], 1, g_pki.ec_cert, g_pki.ec_key, free[1]);
        });
        ASSERT_EQ(ports.size(), 2u) << proxy_last_error();
        port_ = ports[0];
        redirect_port_ = ports[1];
    }

    std::string expected(const std::string &host, const std::string &path)
    {
        return redirect_text("https://" + host + ":" + std::to_string(port_) + path);
    }

    // Sends request to the redirect port, ends the sending side, and reads the answer.
    std::string exchange(const std::string &request)
    {
        int fd = connect_loopback(redirect_port_);
        EXPECT_NE(fd, -1);
        if (fd == -1)
            return std::string();
        EXPECT_TRUE(request.empty() || send_text(fd, request));
        shutdown(fd, SHUT_WR);
        std::string answer = recv_until_close(fd);
        close(fd);
        return answer;
    }

    int port_ = 0;
    int redirect_port_ = 0;
};

TEST_F(RedirectTest, AnswersEachClientWithTheRedirectToTheTlsPort)
{
    start_tls();
    const std::string pad(5000, 'x');
    struct Case {
        const char *name;
        std::string request;
        std::string host, path;
    };
    const Case cases[] = {
        {"host with a port", "GET /a?b=1 HTTP/1.1\r\nHost: example.com:80\r\n\r\n", "example.com", "/a?b=1"},
        {"no Host line", "GET /no-host HTTP/1.1\r\n\r\n", "localhost", "/no-host"},
        {"nothing sent", "", "localhost", "/"},
        {"request line without version", "GET /x\r\nHost: h\r\n\r\n", "h", "/x"},
        // Only the first 4095 bytes are read: the answer comes although the head goes on.
        {"head longer than 4095 bytes", "GET /p HTTP/1.1\r\nHost: big.example\r\nX-Pad: " + pad + "\r\n\r\n",
         "big.example", "/p"},
        // Here the second space and the Host line lie beyond byte 4095.
        {"request line longer than 4095 bytes", "GET /" + pad + " HTTP/1.1\r\nHost: big.example\r\n\r\n",
         "localhost", "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.request), expected(c.host, c.path));
    }
}

TEST_F(RedirectTest, ClientsThatCloseAtOnceDoNotStopTheResponder)
{
    start_tls();
    // The answer to a client that has gone fails; neither the process nor the thread may end.
    for (int i = 0; i < 5; i++) {
        int fd = connect_loopback(redirect_port_);
        ASSERT_NE(fd, -1);
        close(fd);
    }
    EXPECT_EQ(exchange("GET /after HTTP/1.1\r\nHost: next.example\r\n\r\n"), expected("next.example", "/after"));
}

TEST_F(RedirectTest, HeadArrivingOneByteAtATimeIsAnsweredAfterFiftyReceives)
{
    start_tls();
    // The first 50 bytes hold a whole request line and Host line; the Host line after them
    // would change the answer if it were read.
    const std::string first = "GET /slow HTTP/1.1\r\nHost: early.example\r\nX-P: 12\r\n";
    ASSERT_EQ(first.size(), 50u);
    const std::string request = first + "Host: late.example\r\n\r\n";
    int fd = connect_loopback(redirect_port_);
    ASSERT_NE(fd, -1);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Each byte alone, with time for the responder to take it before the next one.
    for (size_t i = 0; i < first.size(); i++) {
        ASSERT_TRUE(send_text(fd, first.substr(i, 1)));
        usleep(20000);
    }
    set_socket_timeout(fd, 3000);
    std::string answer = recv_until(fd, "\r\n\r\n");
    EXPECT_EQ(answer, expected("early.example", "/slow")) << "no answer after 50 receives";
    (void)send_text(fd, request.substr(first.size()));
    close(fd);
}

TEST_F(RedirectTest, SilentClientsDoNotDelayTheStop)
{
    start_tls();
    std::vector<int> silent;
    for (int i = 0; i < 3; i++) {
        silent.push_back(connect_loopback(redirect_port_));
        ASSERT_NE(silent.back(), -1);
    }
    usleep(200000);   // the responder now waits for these clients' bytes
    long long begin = monotonic_now_ms();
    EXPECT_EQ(proxy_stop(), 0);
    EXPECT_LT(monotonic_now_ms() - begin, 2000) << "the stop waited for the silent clients";
    // The stop ended the wait; the clients are let go without an answer.
    for (int fd : silent) {
        EXPECT_EQ(recv_until_close(fd), "");
        close(fd);
    }
}

// Connects n clients that send nothing, and gives the responder time to take them in.
std::vector<int> connect_silent(int port, int n)
{
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = connect_loopback(port);
        EXPECT_NE(fd, -1);
        if (fd == -1)
            break;
        set_socket_timeout(fd, 20000);
        fds.push_back(fd);
    }
    usleep(200000);
    return fds;
}

// A fresh client among silent ones: answered at once, however many are silent, also beyond the
// number the responder reads at a time.
TEST_F(RedirectTest, SilentClientsNeverDelayAFreshClientsRedirect)
{
    start_tls();
    for (int silent_count : {3, 100}) {
        SCOPED_TRACE(std::to_string(silent_count) + " silent clients");
        std::vector<int> silent = connect_silent(redirect_port_, silent_count);
        ASSERT_EQ((int)silent.size(), silent_count);
        long long begin = monotonic_now_ms();
        int fresh = connect_loopback(redirect_port_);
        ASSERT_NE(fresh, -1);
        ASSERT_TRUE(send_text(fresh, "GET /fresh HTTP/1.1\r\nHost: f.example\r\n\r\n"));
        EXPECT_EQ(recv_until_close(fresh), expected("f.example", "/fresh"));
        EXPECT_LT(monotonic_now_ms() - begin, 1000) << "the fresh client waited for the silent ones";
        close(fresh);
        for (int fd : silent)
            close(fd);
    }
}

TEST_F(RedirectTest, SilentClientsAreAnsweredWhenTheirWaitIsOver)
{
    start_tls();
    long long begin = monotonic_now_ms();
    std::vector<int> silent = connect_silent(redirect_port_, 3);
    ASSERT_EQ(silent.size(), 3u);
    for (int fd : silent) {
        // Answered with what they sent, which is nothing.
        EXPECT_EQ(recv_until_close(fd), expected("localhost", "/"));
        long long waited = monotonic_now_ms() - begin;
        EXPECT_GE(waited, 4500) << "answered before the client's time was up";
        EXPECT_LT(waited, 8000) << "kept past its time";
        close(fd);
    }
}

TEST_F(RedirectTest, NoRedirectListenerWithoutTls)
{
    // The redirect port stays refused while it is held, unless the proxy opens it after all.
    int unused_redirect = 0;
    int holder = hold_refused_port(&unused_redirect);
    ASSERT_NE(holder, -1);
    port_ = start_on_free_port([&](int free) {
        return "{\"listen_port\":" + std::to_string(free) + ",\"http_redirect_port\":" +
               std::to_string(unused_redirect) + ",\"routes\":[{\"target_port\":1}]}";
    });
    EXPECT_NE(port_, -1) << proxy_last_error();
    EXPECT_EQ(status_number(proxy_runtime_status(), "redirect_port"), 0);
    int fd = connect_loopback(unused_redirect);
    EXPECT_EQ(fd, -1) << "a redirect port was opened without TLS";
    if (fd != -1)
        close(fd);
    proxy_stop();
    close(holder);

    // With TLS the same setting opens it and the report names it.
    start_tls();
    EXPECT_EQ(status_number(proxy_runtime_status(), "redirect_port"), redirect_port_);
}

TEST_F(RedirectTest, RedirectPortEqualToTheMainPortFailsAndFreesTheMainPort)
{
    const int fds = open_fd_count();
    std::string config = tls_config(port_, 1, g_pki.ec_cert, g_pki.ec_key, port_);
    EXPECT_EQ(proxy_start(config.c_str()), -1);
    EXPECT_EQ(std::string(proxy_last_error()), "bind port " + std::to_string(port_) + " failed (in use?)");
    EXPECT_EQ(proxy_status(), 0);
    EXPECT_EQ(open_fd_count(), fds);
    int fd = connect_loopback(port_);
    EXPECT_EQ(fd, -1) << "the main port was left listening";
    if (fd != -1)
        close(fd);
    // The port is free for the next start.
    EXPECT_EQ(proxy_start(tls_config(port_, 1, g_pki.ec_cert, g_pki.ec_key).c_str()), 0) << proxy_last_error();
}

}  // namespace
