// What slow and hostile clients get: the time limit on the handshake and the first head, the
// connection limit, and that a waiting connection costs no CPU.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "quorvel_proxy.h"
#include "support/certificates.h"
#include "support/configs.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/report.h"

namespace {

const std::string TOO_MANY =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
    "too many connections\n";
const std::string HALF_HEAD = "GET /slow HTTP/1.1\r\nHost: sl";
const std::string FULL_HEAD = "GET /ok HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";

std::string g_dir;
TestPki g_pki;
std::string g_client_hello;   // the bytes of a real TLS ClientHello
pid_t g_backend_pid = -1;
int g_backend_port = 0;

// A real ClientHello, made by Python's ssl module without a socket.
std::string make_client_hello(void)
{
    std::string hex;
    run_command("python3 -c 'import ssl\n"
                "c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE\n"
                "i, o = ssl.MemoryBIO(), ssl.MemoryBIO(); t = c.wrap_bio(i, o, server_hostname=\"localhost\")\n"
                "try:\n    t.do_handshake()\nexcept ssl.SSLWantReadError:\n    pass\n"
                "print(o.read().hex())'",
                &hex);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back((char)strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return bytes;
}

// Whether the proxy still holds the connection: nothing to read and no end seen.
bool still_open(int fd)
{
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Voluntary and involuntary context switches of each thread of this process, by thread id: a
// thread that sleeps in a wait makes none.
std::map<int, long> context_switches(void)
{
    std::map<int, long> switches;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return switches;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string status = read_file(std::string("/proc/self/task/") + entry->d_name + "/status");
        long total = 0;
        for (const char *key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
            size_t at = status.find(key);
            if (at != std::string::npos)
                total += strtol(status.c_str() + at + strlen(key), nullptr, 10);
        }
        switches[atoi(entry->d_name)] = total;
    }
    closedir(dir);
    return switches;
}

class ClientLimitsTest : public ProxyRunTest {
protected:
    static void SetUpTestSuite()
    {
        start_runtime_threads();
        g_dir = make_temp_dir();
        ASSERT_FALSE(g_dir.empty());
        ASSERT_TRUE(make_test_pki(g_dir, &g_pki));
        g_client_hello = make_client_hello();
        ASSERT_GT(g_client_hello.size(), 100u);
        ASSERT_EQ(g_client_hello[0], '\x16');
        g_backend_port = free_port();
        g_backend_pid = start_python_backend({g_backend_port});
    }
    static void TearDownTestSuite()
    {
        stop_process(g_backend_pid);
        remove_tree(g_dir);
    }

    void SetUp() override
    {
        ASSERT_GT(g_backend_pid, 0) << "python backend did not start";
        ProxyRunTest::SetUp();
    }

    // Starts the proxy with these members added to its configuration, TLS on or off.
    void start_with(const std::string &members, bool tls, int backend_port = g_backend_port)
    {
        port = free_port();
        std::string config = tls ? tls_config(port, backend_port, g_pki.ec_cert, g_pki.ec_key)
                                 : plain_config(port, backend_port);
        if (!members.empty())
            config = "{" + members + "," + config.substr(1);
        ASSERT_EQ(proxy_start(config.c_str()), 0) << proxy_last_error();
    }

    // A request through the TLS port with curl; its HTTP status, or "000" when it failed.
    std::string curl_tls_status(void)
    {
        std::string out;
        run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --cacert '" + g_pki.ca_cert +
                        "' https://127.0.0.1:" + std::to_string(port) + "/ok",
                    &out);
        return out;
    }
};

// ---- header_timeout_ms ----

TEST_F(ClientLimitsTest, ClientsThatOweTheHandshakeOrTheHeadAreDroppedAtTheLimit)
{
    const int limit_ms = 400;
    // Generous for sanitizer builds on a loaded machine; a missing limit would never end.
    const int margin_ms = 1500;
    struct Case {
        const char *name;
        bool tls;
        std::string sent;
        bool trickle;   // keeps sending one byte every 50 ms, never the end of the head
    };
    const Case cases[] = {
        {"half a head", false, HALF_HEAD, false},
        {"nothing at all", false, "", false},
        {"a head that never ends, a byte at a time", false, "GET /drip HTTP/1.1\r\n", true},
        {"silent TLS client", true, "", false},
        {"TLS client stalled after its ClientHello", true, g_client_hello, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_with("\"header_timeout_ms\":" + std::to_string(limit_ms), c.tls);
        int fd = connect_loopback(port);
        ASSERT_NE(fd, -1);
        long long begin = now_ms();
        EXPECT_TRUE(c.sent.empty() || send_text(fd, c.sent));
        std::string received;
        if (c.trickle) {
            set_socket_timeout(fd, 50);
            char buf[4096];
            while (now_ms() - begin < limit_ms + margin_ms && send_text(fd, "X")) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    break;
            }
        } else {
            set_socket_timeout(fd, limit_ms + margin_ms);
            EXPECT_TRUE(recv_to_close(fd, &received)) << "the proxy kept the connection past its limit";
        }
        long long elapsed = now_ms() - begin;
        EXPECT_GE(elapsed, limit_ms - 50) << "dropped before the limit";
        EXPECT_LT(elapsed, limit_ms + margin_ms) << "kept past the limit";
        // No answer: at most the proxy's own handshake messages.
        EXPECT_EQ(received.find("HTTP/"), std::string::npos);
        close(fd);
        EXPECT_TRUE(wait_status_number("active_connections", 0, 3000));
        std::string report = proxy_runtime_status();
        EXPECT_EQ(status_number(report, "total_connections"), 1);
        EXPECT_EQ(status_number(report, "hits"), 0);
        EXPECT_EQ(status_number(report, "errors"), 0);
        proxy_stop();
    }
}

TEST_F(ClientLimitsTest, HeadCompletedInTimeIsServedAndTheRelayAfterItHasNoLimit)
{
    // The backend answers only after the client's limit has long passed, and the client sends
    // more after another such wait: both must go through.
    int backend_port = 0;
    int backend_listener = listen_loopback(4, &backend_port);
    ASSERT_NE(backend_listener, -1);
    const int limit_ms = 300;
    start_with("\"header_timeout_ms\":" + std::to_string(limit_ms), false, backend_port);
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    // The head in three pieces, the last one shortly before the limit.
    for (const std::string piece : {"GET /late HTTP/1.1\r\n", "Host: h\r\n", "\r\n"}) {
        ASSERT_TRUE(send_text(fd, piece));
        usleep(80000);
    }
    int backend = accept_timeout(backend_listener, 3000);
    ASSERT_NE(backend, -1);
    EXPECT_EQ(recv_until(backend, "\r\n\r\n").rfind("GET /late HTTP/1.1\r\n", 0), 0u);
    usleep(3 * limit_ms * 1000);
    ASSERT_TRUE(send_text(backend, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate"));
    EXPECT_EQ(recv_until(fd, "late"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    usleep(3 * limit_ms * 1000);
    ASSERT_TRUE(send_text(fd, "more"));
    EXPECT_EQ(recv_bytes(backend, 4), "more");
    close(fd);
    close(backend);
    close(backend_listener);
}

TEST_F(ClientLimitsTest, ZeroMeansNoLimit)
{
    start_with("\"header_timeout_ms\":0", false);
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(send_text(fd, HALF_HEAD));
    usleep(1000000);
    EXPECT_TRUE(still_open(fd));
    EXPECT_EQ(status_number(proxy_runtime_status(), "active_connections"), 1);
    close(fd);
}

// Sessions that wait for their clients sleep in poll or recv until their deadline: no timer,
// no periodic wake-up. A thread that makes no context switch has not run.
TEST_F(ClientLimitsTest, WaitingConnectionsCostNoCpu)
{
    const int clients = 20;
    const std::map<int, long> before_start = context_switches();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        start_with("", tls);   // the default limit of 60 s
        std::vector<int> fds;
        for (int i = 0; i < clients; i++) {
            int fd = connect_loopback(port);
            ASSERT_NE(fd, -1);
            EXPECT_TRUE(tls || send_text(fd, HALF_HEAD));
            fds.push_back(fd);
        }
        ASSERT_TRUE(wait_status_number("active_connections", clients, 3000));
        usleep(300000);   // every session is now in its wait
        std::map<int, long> first = context_switches();
        usleep(1500000);
        std::map<int, long> second = context_switches();
        long switches = 0;
        int proxy_threads = 0;
        for (const auto &[thread, count] : second) {
            if (before_start.count(thread) != 0 || first.count(thread) == 0)
                continue;   // a thread of the test itself, or one that was not there before
            proxy_threads++;
            switches += count - first[thread];
        }
        EXPECT_GE(proxy_threads, clients);
        // A wake-up per connection per second would make at least one switch per session.
        EXPECT_LT(switches, clients / 4) << "waiting sessions were woken " << switches << " times";
        for (int fd : fds)
            EXPECT_TRUE(still_open(fd));
        for (int fd : fds)
            close(fd);
        proxy_stop();
    }
}

// ---- max_connections ----

TEST_F(ClientLimitsTest, AtTheConnectionLimitPlainClientsGetA503AndTheNextIsServedOnceOneLeaves)
{
    start_with("\"max_connections\":2", false);
    int held[2];
    for (int &fd : held) {
        fd = connect_loopback(port);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_text(fd, HALF_HEAD));
    }
    ASSERT_TRUE(wait_status_number("active_connections", 2, 3000));
    // Refused whether or not it has sent its request.
    for (const std::string &request : {FULL_HEAD, std::string()}) {
        SCOPED_TRACE(request.empty() ? "silent" : "with a request");
        int fd = connect_loopback(port);
        ASSERT_NE(fd, -1);
        EXPECT_TRUE(request.empty() || send_text(fd, request));
        std::string received;
        set_socket_timeout(fd, 2000);
        EXPECT_TRUE(recv_to_close(fd, &received)) << "a refused client was kept open";
        EXPECT_EQ(received, TOO_MANY);
        close(fd);
    }
    std::string report = proxy_runtime_status();
    EXPECT_EQ(status_number(report, "active_connections"), 2);
    EXPECT_EQ(status_number(report, "total_connections"), 4);
    EXPECT_EQ(status_number(report, "hits"), 0);
    EXPECT_EQ(status_number(report, "errors"), 0);

    close(held[0]);
    ASSERT_TRUE(wait_status_number("active_connections", 1, 3000));
    EXPECT_EQ(http_exchange(port, FULL_HEAD).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(route_status_number(proxy_runtime_status(), 0, "hits"), 1);
    close(held[1]);

    // A restart without the key has no limit: the last run's setting is gone.
    proxy_stop();
    start_with("", false);
    for (int &fd : held) {
        fd = connect_loopback(port);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_text(fd, HALF_HEAD));
    }
    ASSERT_TRUE(wait_status_number("active_connections", 2, 3000));
    EXPECT_EQ(http_exchange(port, FULL_HEAD).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    for (int fd : held)
        close(fd);
}

TEST_F(ClientLimitsTest, AtTheConnectionLimitTlsClientsAreClosedAtOnce)
{
    start_with("\"max_connections\":1", true);
    int held = connect_loopback(port);
    ASSERT_NE(held, -1);
    ASSERT_TRUE(wait_status_number("active_connections", 1, 3000));
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    EXPECT_TRUE(send_text(fd, g_client_hello));
    long long begin = now_ms();
    std::string received;
    set_socket_timeout(fd, 2000);
    EXPECT_TRUE(recv_to_close(fd, &received));
    EXPECT_LT(now_ms() - begin, 1000);
    EXPECT_EQ(received, "") << "a refused TLS client was sent bytes";
    close(fd);
    EXPECT_EQ(curl_tls_status(), "000");

    close(held);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(curl_tls_status(), "200");
    std::string report = proxy_runtime_status();
    EXPECT_EQ(status_number(report, "total_connections"), 4);
    EXPECT_EQ(status_number(report, "hits"), 1);
}

}  // namespace
