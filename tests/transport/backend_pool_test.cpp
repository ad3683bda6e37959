// Backend connections shared between clients in per-request mode: reuse across clients, dead
// idle connections skipped, the one retry of idempotent requests, the bound and the idle limit,
// and a stop that leaves no pooled connection behind.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_proxy.h"
#include "support/clock.h"
#include "support/configs.h"
#include "support/keepalive_backend.h"
#include "support/net.h"
#include "support/proxy_fixture.h"
#include "support/report.h"

namespace {

std::string request_text(const std::string &method, const std::string &path, const std::string &body,
                         bool close_after)
{
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: h\r\n";
    if (close_after)
        text += "Connection: close\r\n";
    if (!body.empty() || method == "POST" || method == "PUT")
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// One request on a connection of its own, as a load generator sends it; the whole answer.
std::string one_shot(int port, const std::string &method, const std::string &path, const std::string &body = "")
{
    return http_exchange(port, request_text(method, path, body, true));
}

// The answer of the keep-alive backend to a Connection: close request, as the client gets it.
std::string closing_answer(int conn, const std::string &path)
{
    std::string answer = keepalive_answer(conn, path);
    return answer.insert(answer.find("\r\n\r\n"), "\r\nConnection: close");
}

std::string body_of(const std::string &response)
{
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

class BackendPool : public ProxyRunTest {
protected:
    KeepAliveBackend backend;

    void TearDown() override
    {
        proxy_stop();
        keepalive_backend_stop(&backend);
        ProxyRunTest::TearDown();
    }

    // A per-request proxy with one route to the backend, started with the given behaviour;
    // members go into the configuration as they are.
    void start_pool(const std::string &members, KeepAliveBehaviour behaviour = {})
    {
        ASSERT_TRUE(keepalive_backend_start(&backend, behaviour));
        run(members, backend.port);
    }

    void run(const std::string &members, int backend_port)
    {
        port = start_on_free_port([&](int free) {
            // Each worker keeps its own idle connections: one, so that reuse does not depend on
            // which worker takes a client.
            std::string config = on_one_worker(routes_config(free, {{"", "/", backend_port, ""}}));
            return config.insert(1, "\"per_request\":true," + members);
        });
        ASSERT_NE(port, -1) << proxy_last_error();
    }

    long route_number(const std::string &key) { return route_status_number(proxy_runtime_status(), 0, key); }
};

TEST_F(BackendPool, ClientsOneAfterAnotherShareOneBackendConnection)
{
    start_pool("");
    for (int i = 0; i < 10; i++) {
        std::string path = "/c/" + std::to_string(i);
        EXPECT_EQ(one_shot(port, i % 2 == 0 ? "GET" : "POST", path, i % 2 == 0 ? "" : "data"),
                  closing_answer(1, path));
    }
    // A keep-alive client after them takes the same connection too.
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    for (int i = 0; i < 3; i++) {
        std::string path = "/k/" + std::to_string(i);
        ASSERT_TRUE(send_text(fd, request_text("GET", path, "", false)));
        std::string answer = keepalive_answer(1, path);
        EXPECT_EQ(recv_bytes(fd, answer.size()), answer);
    }
    close(fd);
    EXPECT_EQ(backend.accepted.load(), 1);
    EXPECT_EQ(route_number("hits"), 13);
    EXPECT_EQ(route_number("errors"), 0);
}

TEST_F(BackendPool, ReuseOffOpensOneBackendConnectionPerRequest)
{
    start_pool("\"backend_idle_max\":0,");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(one_shot(port, "GET", "/a"), closing_answer(i + 1, "/a"));
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(send_text(fd, request_text("GET", "/b", "", false)));
        std::string answer = keepalive_answer(4 + i, "/b");
        EXPECT_EQ(recv_bytes(fd, answer.size()), answer);
    }
    close(fd);
    EXPECT_EQ(backend.accepted.load(), 6);
    // None is kept open by the proxy.
    EXPECT_TRUE(keepalive_backend_wait_open(&backend, 0, 2000)) << backend.open.load();
}

// Backends that close idle connections in their own time: the proxy finds out before it sends,
// or, when the close crosses the request, sends an idempotent request again on a new connection.
// A POST after a pause proves the check before reuse: it is never sent twice, so a dead
// connection handed to it would show as a 502.
TEST_F(BackendPool, ConnectionsTheBackendClosedAreNeverHandedToARequest)
{
    struct Case {
        const char *name;
        KeepAliveBehaviour behaviour;
        int pause_ms;
    };
    const Case cases[] = {
        {"closes after each response", {1, false, 0, 0, ""}, 0},
        {"closes after each response, clients pause", {1, false, 0, 0, ""}, 30},
        {"closes after 30 ms idle", {0, false, 30, 0, ""}, 80},
        {"writes unasked bytes after 30 ms idle", {0, false, 0, 30, ""}, 80},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KeepAliveBackend closing;
        ASSERT_TRUE(keepalive_backend_start(&closing, c.behaviour));
        run("", closing.port);
        int served = 0;
        for (int i = 0; i < 12; i++) {
            std::string path = "/r/" + std::to_string(i);
            bool post = c.pause_ms > 0 && i % 3 == 2;
            std::string answer = one_shot(port, post ? "POST" : "GET", path, post ? "x" : "");
            std::string body = body_of(answer);
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path << ": " << answer;
            EXPECT_EQ(body.substr(body.find(' ') + 1), path);
            served += answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
            if (post) {
                EXPECT_EQ(keepalive_backend_seen(&closing, "POST", path), 1) << path;
            }
            usleep((useconds_t)c.pause_ms * 1000);
        }
        EXPECT_EQ(served, 12);
        EXPECT_EQ(route_number("hits"), 12);
        EXPECT_EQ(route_number("errors"), 0);
        proxy_stop();
        keepalive_backend_stop(&closing);
    }
}

// The backend reads a request on a reused connection and closes it without a word, as when its
// idle close crosses the request. Idempotent requests whose bytes the proxy still holds are sent
// once more on a new connection; the rest get the 502 and reach the backend once.
TEST_F(BackendPool, RequestFailedByAReusedConnectionIsRetriedOnlyWhenThatIsSafe)
{
    start_pool("", {1, true, 0, 0, ""});
    struct Case {
        std::string method;
        std::string path;
        std::string body;
        bool split_body;      // the body's last byte follows after the head reached the backend
        bool retried;
    };
    const Case cases[] = {
        {"GET", "/get", "", false, true},
        {"HEAD", "/head", "", false, true},
        {"OPTIONS", "/options", "", false, true},
        {"DELETE", "/delete", "", false, true},
        {"PUT", "/put", "whole", false, true},
        {"PUT", "/put-split", "split", true, false},
        {"POST", "/post", "data", false, false},
        {"PATCH", "/patch", "data", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Leaves exactly one idle connection in the pool, one that will close on its next request.
        ASSERT_EQ(one_shot(port, "GET", "/warm" + c.path).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        int accepted = backend.accepted.load();
        int fd = connect_loopback(port);
        ASSERT_NE(fd, -1);
        std::string text = request_text(c.method, c.path, c.body, true);
        if (c.split_body) {
            ASSERT_TRUE(send_text(fd, text.substr(0, text.size() - 1)));
            usleep(50000);
            ASSERT_TRUE(send_text(fd, text.substr(text.size() - 1)));
        } else {
            ASSERT_TRUE(send_text(fd, text));
        }
        std::string answer;
        EXPECT_TRUE(recv_to_close(fd, &answer));
        close(fd);
        if (c.retried) {
            std::string want = closing_answer(accepted + 1, c.path);
            if (c.method == "HEAD")
                want = want.substr(0, want.find("\r\n\r\n") + 4);
            EXPECT_EQ(answer, want);
            EXPECT_EQ(keepalive_backend_seen(&backend, c.method, c.path), 2);
            EXPECT_EQ(backend.accepted.load(), accepted + 1);
        } else {
            EXPECT_EQ(answer, BACKEND_FAILED_RESPONSE);
            EXPECT_EQ(keepalive_backend_seen(&backend, c.method, c.path), 1);
            EXPECT_EQ(backend.accepted.load(), accepted);
        }
    }
    // A retry is no second request in the counters, and no error; each 502 of a request that
    // could not be retried is an error of the route.
    EXPECT_EQ(route_number("hits"), 16);
    EXPECT_EQ(route_number("errors"), 3);
}

// Requests held at the backend at once: each opens a connection of its own; afterwards the pool
// keeps two. Requests one after another then use only those.
TEST_F(BackendPool, IdleConnectionsStayWithinTheBound)
{
    start_pool("\"backend_idle_max\":2,");
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 5; i++)
        clients.emplace_back([&, i] {
            std::string path = "/hold/5/" + std::to_string(i);
            answered += body_of(one_shot(port, "GET", path)).find(path) != std::string::npos;
        });
    for (std::thread &client : clients)
        client.join();
    EXPECT_EQ(answered.load(), 5);
    EXPECT_EQ(backend.accepted.load(), 5);
    EXPECT_TRUE(keepalive_backend_wait_open(&backend, 2, 2000)) << backend.open.load();
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(one_shot(port, "GET", "/after").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(backend.accepted.load(), 5);
    EXPECT_EQ(backend.open.load(), 2);
}

TEST_F(BackendPool, ConnectionIdleBeyondTheLimitIsClosedWithoutAnyRequest)
{
    start_pool("\"backend_idle_ms\":200,");
    ASSERT_EQ(one_shot(port, "GET", "/1"), closing_answer(1, "/1"));
    EXPECT_EQ(backend.open.load(), 1);
    long long idle_since = now_ms();
    // Closed by the proxy on its own: no request touches the pool in between.
    EXPECT_TRUE(keepalive_backend_wait_open(&backend, 0, 3000));
    EXPECT_GE(now_ms() - idle_since, 150);
    EXPECT_EQ(one_shot(port, "GET", "/2"), closing_answer(2, "/2"));
    EXPECT_EQ(backend.accepted.load(), 2);
}

// A reload moves an idle connection into the new snapshot's backend pool, and the expiry thread,
// which walks the pools themselves rather than a snapshot, still closes it once idle too long.
TEST_F(BackendPool, ConnectionCarriedByAReloadIsStillClosedOnceIdleTooLong)
{
    const std::string members = "\"backend_idle_ms\":1500,";
    start_pool(members);
    ASSERT_EQ(one_shot(port, "GET", "/1"), closing_answer(1, "/1"));
    std::string config = on_one_worker(routes_config(port, {{"", "/", backend.port, ""}}));
    ASSERT_EQ(proxy_reload(config.insert(1, "\"per_request\":true," + members).c_str()), 0) << proxy_last_error();
    // Carried, not closed: the next request takes the same connection.
    ASSERT_EQ(one_shot(port, "GET", "/2"), closing_answer(1, "/2"));
    long long idle_since = now_ms();
    EXPECT_TRUE(keepalive_backend_wait_open(&backend, 0, 6000));
    EXPECT_GE(now_ms() - idle_since, 1000);
    EXPECT_EQ(backend.accepted.load(), 1);
}

// Many clients at once over a small pool: every answer is the one for its own request, so no
// connection served two sessions at a time.
TEST_F(BackendPool, ConcurrentClientsGetTheirOwnAnswers)
{
    start_pool("\"backend_idle_max\":4,");
    constexpr int CLIENTS = 16;
    constexpr int REQUESTS = 40;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < CLIENTS; k++)
        clients.emplace_back([&, k] {
            int fd = connect_loopback(port);
            for (int i = 0; i < REQUESTS && fd != -1; i++) {
                std::string path = "/t/" + std::to_string(k) + "/" + std::to_string(i);
                if (i % 10 == 9) {
                    // Now and then a client of one request, as a load generator makes them.
                    wrong += body_of(one_shot(port, "GET", path)).find(" " + path) == std::string::npos;
                    continue;
                }
                std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
                if (!send_text(fd, request_text("GET", path, "", false))) {
                    wrong++;
                    break;
                }
                std::string got = recv_until(fd, " " + path);
                wrong += got.rfind(head, 0) != 0 || got.size() < path.size() ||
                         got.compare(got.size() - path.size(), path.size(), path) != 0;
            }
            if (fd != -1)
                close(fd);
        });
    for (std::thread &client : clients)
        client.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(route_number("hits"), CLIENTS * REQUESTS);
    // Sixteen clients contend for four idle places, yet most requests find a connection waiting.
    EXPECT_LT(backend.accepted.load(), CLIENTS * REQUESTS / 2);
}

// A stop with idle connections in the pool closes them all (the fixture checks that no
// descriptor or thread is left); the next run on the same route index starts with an empty pool.
TEST_F(BackendPool, StopClosesPooledConnectionsAndTheNextRunStartsEmpty)
{
    start_pool("");
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; i++)
        clients.emplace_back([&] { (void)one_shot(port, "GET", "/hold/4"); });
    for (std::thread &client : clients)
        client.join();
    ASSERT_TRUE(keepalive_backend_wait_open(&backend, 4, 2000)) << backend.open.load();
    ASSERT_EQ(proxy_stop(), 0);
    EXPECT_TRUE(keepalive_backend_wait_open(&backend, 0, 2000)) << backend.open.load();

    KeepAliveBackend other;
    ASSERT_TRUE(keepalive_backend_start(&other));
    run("", other.port);
    EXPECT_EQ(one_shot(port, "GET", "/next"), closing_answer(1, "/next"));
    EXPECT_EQ(other.accepted.load(), 1);
    EXPECT_EQ(backend.accepted.load(), 4);
    ASSERT_EQ(proxy_stop(), 0);
    keepalive_backend_stop(&other);
}

}  // namespace
