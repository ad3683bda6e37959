// Tests of proxy_reload on a running proxy: what it refuses and leaves as it was, what traffic
// sees while reloads come one after another, and what a long series of them leaves behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_proxy.h"
#include "support/clock.h"
#include "support/counts.h"
#include "support/keepalive_backend.h"
#include "support/memory.h"
#include "support/memory_figures.h"
#include "support/net.h"
#include "support/pattern_backend.h"
#include "support/proxy_fixture.h"
#include "support/report.h"

namespace {

struct Target {
    std::string prefix;
    int port;
};

// A plain configuration on listen_port; members go into the object as they are.
std::string config_text(int listen_port, const std::vector<Target> &routes, const std::string &members = "")
{
    std::string text = "{\"listen_port\":" + std::to_string(listen_port) + members + ",\"routes\":[";
    for (size_t i = 0; i < routes.size(); i++) {
        text += i == 0 ? "" : ",";
        text += "{\"path_prefix\":\"" + routes[i].prefix + "\",\"target_port\":" + std::to_string(routes[i].port) + "}";
    }
    return text + "]}";
}

// One response read off fd: its head and body (Content-Length framed); "" when the connection
// ends first.
std::string read_response(int fd)
{
    std::string in = recv_until(fd, "\r\n\r\n");
    size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return "";
    size_t at = in.find("\r\nContent-Length: ");
    size_t length = at != std::string::npos && at < head_end ? std::stoul(in.substr(at + 18)) : 0;
    if (in.size() < head_end + 4 + length)
        in += recv_bytes(fd, head_end + 4 + length - in.size());
    return in;
}

// The X-Backend name of an answer, "" when it has none or is not a 200.
std::string backend_of(const std::string &response)
{
    if (response.compare(0, 15, "HTTP/1.1 200 OK") != 0)
        return "";
    size_t at = response.find("\r\nX-Backend: ");
    return at == std::string::npos ? "" : response.substr(at + 13, response.find("\r\n", at + 13) - at - 13);
}

std::string request_for(const std::string &path, bool close)
{
    return "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// The backend that answers a GET of path on a new connection.
std::string answer_on_new_connection(int port, const std::string &path)
{
    int fd = connect_loopback(port);
    if (fd == -1)
        return "refused";
    set_socket_timeout(fd, 10000);
    std::string name = send_text(fd, request_for(path, true)) ? backend_of(read_response(fd)) : "";
    close(fd);
    return name;
}

class ProxyReload : public ProxyRunTest {
protected:
    void SetUp() override
    {
        fds_outside = open_fd_count();
        threads_outside = thread_count();
        for (size_t i = 0; i < NAMES.size(); i++) {
            KeepAliveBehaviour how;
            how.name = NAMES[i];
            ASSERT_TRUE(keepalive_backend_start(&backends[i], how));
        }
        ProxyRunTest::SetUp();
    }
    void TearDown() override
    {
        ProxyRunTest::TearDown();
        for (KeepAliveBackend &backend : backends)
            keepalive_backend_stop(&backend);
        // A joined thread can still be listed for a moment: this only waits, so that the next
        // test counts from a settled process (the fixture's own check above is the exact one).
        long long until = now_ms() + 3000;
        while ((open_fd_count() > fds_outside || thread_count() > threads_outside) && now_ms() < until)
            usleep(10000);
    }
    int port_of(int backend) const { return backends[backend].port; }
    void start_with(const std::vector<Target> &routes, const std::string &members = "")
    {
        port = free_port();
        ASSERT_EQ(proxy_start(config_text(port, routes, members).c_str()), 0) << proxy_last_error();
    }

    int fds_outside = 0;
    int threads_outside = 0;
    const std::vector<std::string> NAMES = {"A", "B", "C", "D"};
    KeepAliveBackend backends[4];
};

TEST_F(ProxyReload, RefusesWhileStoppedAndWithoutAText)
{
    EXPECT_EQ(proxy_reload("{}"), -1);
    EXPECT_STREQ(proxy_last_error(), "not running");
    start_with({{"/", port_of(0)}});
    EXPECT_STREQ(proxy_last_error(), "");
    EXPECT_EQ(proxy_reload(nullptr), -1);
    EXPECT_STREQ(proxy_last_error(), "config_json is NULL");
    EXPECT_EQ(answer_on_new_connection(port, "/x"), "A");
    proxy_stop();
    EXPECT_EQ(proxy_reload(config_text(port, {{"/", port_of(1)}}).c_str()), -1);
    EXPECT_STREQ(proxy_last_error(), "not running");
}

// Each refused text: the same message as a start would give, or the key that needs new
// listening sockets; the answers and the report stay exactly as they were.
TEST_F(ProxyReload, RefusedTextsChangeNothing)
{
    struct Case {
        std::string members;     // into the new text, which routes /x to B
        int listen_offset;       // added to the running port
        std::string message;
    };
    const Case cases[] = {
        {",\"per_request\":1", 0, "per_request must be true or false"},
        {",\"max_connections\":\"9\"", 0, "max_connections must be a whole number from 0 to 2147483647"},
        {",\"backend_idle_ms\":0", 0, "backend_idle_ms must be a whole number from 1 to 86400000"},
        {",\"tls_cert\":\"server.pem\"", 0, "tls_key required when tls_cert is set"},
        {"", 1, "reload cannot change listen_port"},
        {",\"tls_cert\":\"server.pem\",\"tls_key\":\"server.key\"", 0, "reload cannot change tls_cert"},
        {",\"listen_backlog\":64", 0, "reload cannot change listen_backlog"},
        {",\"workers\":4", 0, "reload cannot change workers"},
        {",\"listen_address\":\"127.0.0.1\"", 0, "reload cannot change listen_address"},
    };
    start_with({{"/x", port_of(0)}, {"/", port_of(2)}}, ",\"per_request\":true");
    EXPECT_EQ(answer_on_new_connection(port, "/x"), "A");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // The report is compared whole: the last connection has to be over first.
        ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
        const std::string before = proxy_runtime_status();
        std::string text = config_text(port + c.listen_offset, {{"/x", port_of(1)}}, c.members);
        EXPECT_EQ(proxy_reload(text.c_str()), -1);
        EXPECT_EQ(std::string(proxy_last_error()), c.message);
        EXPECT_EQ(std::string(proxy_runtime_status()), before);
        EXPECT_EQ(answer_on_new_connection(port, "/x"), "A");
        EXPECT_EQ(answer_on_new_connection(port, "/other"), "C");
    }
    EXPECT_EQ(proxy_reload("{\"listen_port\":"), -1);
    EXPECT_STREQ(proxy_last_error(), "config not a JSON object");
    // The same key, the same value: accepted.
    std::string same = config_text(port, {{"/x", port_of(1)}}, ",\"listen_backlog\":32,\"per_request\":true");
    EXPECT_EQ(proxy_reload(same.c_str()), 0) << proxy_last_error();
    EXPECT_STREQ(proxy_last_error(), "");
    EXPECT_EQ(answer_on_new_connection(port, "/x"), "B");
}

// The report lists the new table; an unchanged route keeps its counters, a changed or new one
// starts at 0, and the connection counters go on.
TEST_F(ProxyReload, ReportShowsTheNewTableWithTheCountersOfUnchangedRoutes)
{
    start_with({{"/a", port_of(0)}, {"/b", port_of(1)}, {"/gone", 1}});
    EXPECT_EQ(answer_on_new_connection(port, "/a"), "A");
    EXPECT_EQ(answer_on_new_connection(port, "/a"), "A");
    EXPECT_EQ(answer_on_new_connection(port, "/b"), "B");
    EXPECT_EQ(answer_on_new_connection(port, "/gone"), "");  // 502: one error
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));

    ASSERT_EQ(proxy_reload(config_text(port, {{"/new", port_of(2)}, {"/b", port_of(3)}, {"/a", port_of(0)}}).c_str()),
              0)
        << proxy_last_error();
    const std::string p = std::to_string(port);
    auto route = [](const std::string &prefix, int target, int hits, int errors) {
        return "{\"host\":\"\",\"path_prefix\":\"" + prefix + "\",\"target_ip\":\"127.0.0.1\",\"target_port\":" +
               std::to_string(target) + ",\"hits\":" + std::to_string(hits) + ",\"errors\":" +
               std::to_string(errors) + "}";
    };
    EXPECT_EQ(std::string(proxy_runtime_status()),
              "{\"running\":1,\"tls\":0,\"listen_port\":" + p +
                  ",\"redirect_port\":0,\"active_connections\":0,\"total_connections\":4,\"routes\":[" +
                  route("/new", port_of(2), 0, 0) + "," + route("/b", port_of(3), 0, 0) + "," +
                  route("/a", port_of(0), 2, 0) + "],\"last_error\":\"\"}");
    EXPECT_EQ(answer_on_new_connection(port, "/a"), "A");
    EXPECT_EQ(answer_on_new_connection(port, "/b"), "D");
    EXPECT_EQ(answer_on_new_connection(port, "/gone"), "");  // no route now
    ASSERT_TRUE(wait_status_number("total_connections", 7, 3000));
    EXPECT_NE(std::string(proxy_runtime_status()).find(route("/a", port_of(0), 3, 0)), std::string::npos);
}

// A kept-alive per-request connection: its next request follows the new table. Idle backend
// connections of a route whose target changed are closed; those of an unchanged route stay and
// serve the next request.
TEST_F(ProxyReload, KeptAliveRequestsFollowTheNewTableAndIdleConnectionsOfChangedRoutesClose)
{
    start_with({{"/x", port_of(0)}, {"/y", port_of(1)}}, ",\"per_request\":true");
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    set_socket_timeout(fd, 10000);
    ASSERT_TRUE(send_text(fd, request_for("/x", false)));
    EXPECT_EQ(backend_of(read_response(fd)), "A");
    ASSERT_TRUE(send_text(fd, request_for("/y", false)));
    EXPECT_EQ(backend_of(read_response(fd)), "B");
    ASSERT_TRUE(keepalive_backend_wait_open(&backends[0], 1, 3000));
    ASSERT_TRUE(keepalive_backend_wait_open(&backends[1], 1, 3000));

    ASSERT_EQ(proxy_reload(config_text(port, {{"/x", port_of(2)}, {"/y", port_of(1)}}, ",\"per_request\":true").c_str()), 0)
        << proxy_last_error();
    EXPECT_TRUE(keepalive_backend_wait_open(&backends[0], 0, 3000)) << "the idle connection to A stayed open";
    ASSERT_TRUE(send_text(fd, request_for("/x", false)));
    EXPECT_EQ(backend_of(read_response(fd)), "C");
    // B's route is unchanged: the request takes B's first connection from the pool.
    ASSERT_TRUE(send_text(fd, request_for("/y", false)));
    std::string answer = read_response(fd);
    EXPECT_EQ(backend_of(answer), "B");
    EXPECT_NE(answer.find("conn=1 /y"), std::string::npos) << answer;
    EXPECT_EQ(backends[1].accepted.load(), 1);
    close(fd);
}

// A WebSocket-like backend: answers an upgrade with 101 and then echoes every byte.
struct EchoBackend {
    int listen_fd = -1;
    int port = 0;
    std::thread thread;
};

void echo_backend_start(EchoBackend *b)
{
    b->listen_fd = listen_loopback(4, &b->port);
    b->thread = std::thread([b] {
        int fd = accept_timeout(b->listen_fd, 10000);
        if (fd == -1)
            return;
        recv_until(fd, "\r\n\r\n");
        send_text(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            send_text(fd, std::string(buf, (size_t)n));
        close(fd);
    });
}

void echo_backend_stop(EchoBackend *b)
{
    b->thread.join();
    close(b->listen_fd);
}

// Connections in the raw relay keep their backend and their bytes through reloads that route
// their paths elsewhere: a large download in the default mode, a WebSocket in the per-request
// mode.
TEST_F(ProxyReload, RelayedTransfersAndWebSocketsFinishIntactAfterReloads)
{
    for (bool per_request : {false, true}) {
        SCOPED_TRACE(per_request ? "per-request mode" : "default mode");
        PatternBackend pattern;
        ASSERT_TRUE(pattern_backend_start(&pattern));
        EchoBackend echo;
        echo_backend_start(&echo);
        const std::string mode = per_request ? ",\"per_request\":true" : "";
        start_with({{"/pattern", pattern.port}, {"/ws", echo.port}}, mode);

        const size_t size = 16u << 20;
        int download = connect_loopback(port);
        ASSERT_NE(download, -1);
        set_socket_timeout(download, 10000);
        ASSERT_TRUE(send_text(download, pattern_request(size, 7)));
        std::string received = recv_bytes(download, 65536);
        int ws = connect_loopback(port);
        ASSERT_NE(ws, -1);
        set_socket_timeout(ws, 10000);
        ASSERT_TRUE(send_text(ws, "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
        std::string switched = recv_until(ws, "\r\n\r\n");
        ASSERT_EQ(switched.find("HTTP/1.1 101"), 0u) << switched;

        for (int i = 0; i < 4; i++) {
            std::string text = config_text(port, {{"/", port_of(i % 2)}}, mode);
            ASSERT_EQ(proxy_reload(text.c_str()), 0) << proxy_last_error();
            received += recv_bytes(download, 65536);
            const std::string message = "frame " + std::to_string(i);
            ASSERT_TRUE(send_text(ws, message));
            EXPECT_EQ(recv_bytes(ws, message.size()), message);
        }
        EXPECT_EQ(answer_on_new_connection(port, "/pattern/1/1"), "B");
        std::string rest;
        EXPECT_TRUE(recv_to_close(download, &rest));
        EXPECT_EQ(pattern_response_error(received + rest, size, 7), "");
        close(download);
        close(ws);
        echo_backend_stop(&echo);
        proxy_stop();
        pattern_backend_stop(&pattern);
    }
}

// Under a steady load of new connections (and, in the per-request mode, of kept-alive ones),
// 100 reloads alternate two tables. Every request is answered, by a backend that the table in
// force allows: while no reload ran during a request, the backend of exactly that table.
class ReloadUnderLoad : public ProxyReload, public ::testing::WithParamInterface<bool> {};

TEST_P(ReloadUnderLoad, EveryRequestIsAnsweredByABackendOfTheTableInForce)
{
    const bool per_request = GetParam();
    const std::string mode = per_request ? ",\"per_request\":true" : "";
    // Table 0: /x to A, /y to B; table 1: /x to C, /y to D.
    auto table = [&](int which, int listen_port) {
        return config_text(listen_port, {{"/x", port_of(which == 0 ? 0 : 2)}, {"/y", port_of(which == 0 ? 1 : 3)}},
                           mode);
    };
    port = free_port();
    ASSERT_EQ(proxy_start(table(0, port).c_str()), 0) << proxy_last_error();
    const int proxy_port = port;

    // Even: table phase / 2 % 2 is in force; odd: a reload runs.
    std::atomic<int> phase{0};
    std::atomic<bool> done{false};
    std::atomic<long> answered{0};
    std::vector<std::string> faults[8];
    auto expected = [&](int at, const std::string &path) {
        int which = at / 2 % 2;
        if (path == "/x")
            return which == 0 ? "A" : "C";
        return which == 0 ? "B" : "D";
    };
    auto check = [&](int client, int before, int after, const std::string &path, const std::string &name) {
        bool allowed = name == expected(0, path) || name == expected(2, path);
        if (before == after && before % 2 == 0)
            allowed = name == expected(before, path);
        if (!allowed)
            faults[client].push_back(path + " answered by '" + name + "' in phases " + std::to_string(before) + ".." +
                                     std::to_string(after));
        else
            answered++;
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; c++) {
        bool kept_alive = per_request && c % 2 == 1;
        clients.emplace_back([&, c, kept_alive] {
            int fd = -1;
            for (int i = 0; !done && faults[c].size() < 5; i++) {
                const std::string path = i % 2 == 0 ? "/x" : "/y";
                int before = phase.load();
                std::string name;
                if (kept_alive) {
                    if (fd == -1) {
                        fd = connect_loopback(proxy_port);
                        set_socket_timeout(fd, 10000);
                    }
                    name = fd != -1 && send_text(fd, request_for(path, false)) ? backend_of(read_response(fd))
                                                                                : "refused";
                } else {
                    name = answer_on_new_connection(proxy_port, path);
                }
                check(c, before, phase.load(), path, name);
            }
            if (fd != -1)
                close(fd);
        });
    }
    for (int reload = 1; reload <= 100; reload++) {
        usleep(5000);
        phase++;
        std::string text = table(reload % 2, proxy_port);
        EXPECT_EQ(proxy_reload(text.c_str()), 0) << proxy_last_error();
        phase++;
    }
    usleep(20000);
    done = true;
    for (std::thread &client : clients)
        client.join();
    for (auto &client_faults : faults) {
        for (const std::string &fault : client_faults)
            ADD_FAILURE() << fault;
    }
    EXPECT_GT(answered.load(), 200);
}

INSTANTIATE_TEST_SUITE_P(Modes, ReloadUnderLoad, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "PerRequest" : "Tunnel");
                         });

// A thousand reloads, with requests between them, leave no descriptor, thread or memory behind:
// every replaced snapshot, its pools and its counters are freed (under ASan its leak check says
// so at the exit; the memory figures are for the plain build).
TEST_F(ProxyReload, AThousandReloadsLeaveNothingBehind)
{
    const std::string mode = ",\"per_request\":true,\"backend_idle_max\":4";
    start_with({{"/x", port_of(0)}}, mode);
    int fds = 0, threads = 0;
    long rss_kib = 0;
    long heap = 0;
    for (int reload = 1; reload <= 1000; reload++) {
        std::vector<Target> routes = {{"/x", port_of(reload % 2)}, {"/y" + std::to_string(reload), port_of(2)}};
        ASSERT_EQ(proxy_reload(config_text(port, routes, mode).c_str()), 0) << proxy_last_error();
        if (reload % 50 == 0) {
            ASSERT_EQ(answer_on_new_connection(port, "/x"), NAMES[reload % 2]);
        }
        if (reload == 100) {
            ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
            retire_parked_session_threads();
            fds = open_fd_count();
            threads = thread_count();
            rss_kib = resident_kib();
            heap = heap_in_use();
        }
    }
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    retire_parked_session_threads();
    // No more than at the 100th (where a thread that has just ended may still have been listed);
    // the fixture checks afterwards that the process is back where the test began.
    long long until = now_ms() + 3000;
    while ((open_fd_count() > fds || thread_count() > threads) && now_ms() < until)
        usleep(10000);
    EXPECT_LE(open_fd_count(), fds);
    EXPECT_LE(thread_count(), threads);
#ifndef QUORVEL_SANITIZED
    // Each snapshot holds about 10 KiB of routes alone: 900 kept ones would show as megabytes,
    // one kept pool ring or counter record per reload as tens of KiB in the heap.
    EXPECT_LT(resident_kib() - rss_kib, 4096);
    EXPECT_LT(heap_in_use() - heap, 16L * 1024);
#else
    (void)rss_kib;
    (void)heap;
#endif
}

}  // namespace
