// End-to-end tests of routes with several backends, in both modes, plain and TLS: shares by
// weight, least connections around a slow backend, no lost request when a backend dies, a
// backend back after its timeout or its check, and the 502 once every backend has failed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "transport/backend_choice.h"
#include "support/certificates.h"
#include "support/clock.h"
#include "support/configs.h"
#include "support/counts.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/keepalive_backend.h"
#include "support/mode_cases.h"
#include "support/net.h"
#include "support/proxy_fixture.h"
#include "support/report.h"
#include "support/threaded_backend.h"

namespace {

class BackendTargets : public ProxyRunTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    static std::string dir;
    static TestPki pki;

    static void SetUpTestSuite()
    {
        dir = make_temp_dir();
        ASSERT_TRUE(make_test_pki(dir, &pki));
        start_runtime_threads();
    }
    static void TearDownTestSuite() { remove_tree(dir); }

    void TearDown() override
    {
        proxy_stop();
        for (auto &backend : backends)
            keepalive_backend_stop(backend.get());
        backends.clear();
        for (int fd : held_ports)
            close(fd);
        held_ports.clear();
        ProxyRunTest::TearDown();
    }

    KeepAliveBackend *add_backend(KeepAliveBehaviour behaviour = {}, int at_port = 0)
    {
        backends.push_back(std::make_unique<KeepAliveBackend>());
        KeepAliveBackend *backend = backends.back().get();
        backend->port = at_port;
        EXPECT_TRUE(keepalive_backend_start(backend, behaviour));
        return backend;
    }

    // The configuration of one route over these ports and weights on the listening port;
    // route_keys go into the route object.
    std::string targets_config(const std::vector<std::pair<int, int>> &targets, const std::string &route_keys = "")
    {
        std::string list;
        for (const auto &[target_port, weight] : targets)
            list += std::string(list.empty() ? "" : ",") + "{\"target_port\":" + std::to_string(target_port) +
                    ",\"weight\":" + std::to_string(weight) + "}";
        return mode_config("{\"host\":\"svc\",\"targets\":[" + list + "]" + route_keys + "}");
    }

    // The configuration of the test's mode on the listening port with this one route object; on
    // the engine one worker, since the tests name the backend connection a request comes on, and
    // each worker keeps idle connections of its own.
    std::string mode_config(const std::string &route)
    {
        std::string config = "{\"listen_port\":" + std::to_string(port);
        if (GetParam().per_request)
            config += ",\"per_request\":true";
        if (GetParam().tls)
            config += ",\"tls_cert\":\"" + pki.ec_cert + "\",\"tls_key\":\"" + pki.ec_key + "\"";
        return on_one_worker(engine_config(config + ",\"routes\":[" + route + "]}"));
    }

    // Starts the proxy with targets_config on a free port.
    void start_targets(const std::vector<std::pair<int, int>> &targets, const std::string &route_keys = "")
    {
        port = start_on_free_port([&](int free) {
            port = free;
            return targets_config(targets, route_keys);
        });
        ASSERT_NE(port, -1) << proxy_last_error();
    }

    // count GETs of path, one after another: on one kept-alive connection per request mode
    // (reopened if the proxy closes it), on a connection each in the tunnel mode. The statuses.
    std::vector<int> get_many(int count, const std::string &path)
    {
        std::vector<int> statuses;
        HttpClient client;
        bool open = false;
        for (int i = 0; i < count; i++) {
            if (!GetParam().per_request) {
                statuses.push_back(http_get_once(port, GetParam().tls, path, "svc").status);
                continue;
            }
            if (!open) {
                open = http_client_open(&client, port, GetParam().tls);
                if (!open)
                    http_client_close(&client);
            }
            HttpAnswer answer = open ? http_client_get(&client, path, "svc") : HttpAnswer{};
            statuses.push_back(answer.status);
            if (answer.status == -1 || answer.head.find("Connection: close") != std::string::npos) {
                http_client_close(&client);
                open = false;
            }
        }
        if (open)
            http_client_close(&client);
        return statuses;
    }

    nlohmann::json report_targets() { return nlohmann::json::parse(status_report())["routes"][0]["targets"]; }

    // Polls the report until target index reads up (1) or down (0); false after timeout_ms.
    bool wait_target_up(int index, int up, int timeout_ms)
    {
        long long deadline = now_ms() + timeout_ms;
        while (report_targets()[(size_t)index]["up"] != up) {
            if (now_ms() > deadline)
                return false;
            usleep(5000);
        }
        return true;
    }

    // A port that refuses connections and that nothing else takes until the test ends.
    int dead_port()
    {
        int dead = -1;
        int fd = hold_refused_port(&dead);
        EXPECT_NE(fd, -1);
        held_ports.push_back(fd);
        return dead;
    }

    std::vector<std::unique_ptr<KeepAliveBackend>> backends;
    std::vector<int> held_ports;
};

std::string BackendTargets::dir;
TestPki BackendTargets::pki;

int count_of(const std::vector<int> &statuses, int status)
{
    int n = 0;
    for (int s : statuses)
        n += s == status;
    return n;
}

TEST_P(BackendTargets, RoundRobinSharesRequestsExactlyByWeight)
{
    KeepAliveBackend *a = add_backend();
    KeepAliveBackend *b = add_backend();
    KeepAliveBackend *c = add_backend();
    start_targets({{a->port, 1}, {b->port, 2}, {c->port, 3}});
    // Each new connection of the tunnel mode costs a handshake: fewer of them, still whole rounds.
    const int requests = GetParam().per_request ? 3000 : 600;
    std::vector<int> statuses = get_many(requests, "/rr");
    EXPECT_EQ(count_of(statuses, 200), requests);
    EXPECT_EQ(keepalive_backend_seen(a, "GET", "/rr"), requests / 6);
    EXPECT_EQ(keepalive_backend_seen(b, "GET", "/rr"), requests / 3);
    EXPECT_EQ(keepalive_backend_seen(c, "GET", "/rr"), requests / 2);
    if (GetParam().per_request) {
        // One client after another request: each target's pool gives its one connection back.
        EXPECT_EQ(a->accepted.load(), 1);
        EXPECT_EQ(b->accepted.load(), 1);
        EXPECT_EQ(c->accepted.load(), 1);
    }

    // The report's targets say the same, and the route's counters are their sums.
    nlohmann::json route = nlohmann::json::parse(status_report())["routes"][0];
    ASSERT_EQ(route["targets"].size(), 3U);
    EXPECT_EQ(route["targets"][0]["hits"], requests / 6);
    EXPECT_EQ(route["targets"][1]["hits"], requests / 3);
    EXPECT_EQ(route["targets"][2]["hits"], requests / 2);
    EXPECT_EQ(route["targets"][2]["weight"], 3);
    EXPECT_EQ(route["targets"][0]["port"], a->port);
    EXPECT_EQ(route["targets"][0]["up"], 1);
    EXPECT_EQ(route["hits"], requests);
    EXPECT_EQ(route["errors"], 0);
}

TEST_P(BackendTargets, LeastConnectionsSendsLittleToASlowTarget)
{
    KeepAliveBehaviour slow;
    slow.answer_delay_ms = 200;
    KeepAliveBackend *a = add_backend(slow);
    KeepAliveBackend *b = add_backend();
    start_targets({{a->port, 1}, {b->port, 1}}, ",\"balance\":\"least_connections\"");
    constexpr int CLIENTS = 4;
    constexpr int EACH = 20;
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; i++)
        clients.emplace_back([&] { ok += count_of(get_many(EACH, "/lc"), 200); });
    for (std::thread &client : clients)
        client.join();
    EXPECT_EQ(ok.load(), CLIENTS * EACH);
    // Round robin would give the slow one half. It gets a request mostly when it holds none and
    // ties with the fast one, which it then shares by weight.
    int slow_share = keepalive_backend_seen(a, "GET", "/lc");
    EXPECT_LE(slow_share, CLIENTS * EACH * 3 / 10) << "the slow target got " << slow_share;
    EXPECT_EQ(slow_share + keepalive_backend_seen(b, "GET", "/lc"), CLIENTS * EACH);
}

TEST_P(BackendTargets, ClientIpKeepsAClientOnItsTargetUntilThatOneIsGone)
{
    std::vector<KeepAliveBackend *> three = {add_backend(), add_backend(), add_backend()};
    start_targets({{three[0]->port, 1}, {three[1]->port, 1}, {three[2]->port, 1}}, ",\"balance\":\"client_ip\"");
    // The target the hash gives this client, 127.0.0.1, by itself and without the first choice.
    Target targets[3] = {};
    for (int i = 0; i < 3; i++) {
        snprintf(targets[i].ip, sizeof targets[i].ip, "127.0.0.1");
        targets[i].port = three[(size_t)i]->port;
        targets[i].weight = 1;
    }
    const int32_t first = choose_client_hash(targets, 3, 0x7, "127.0.0.1");
    const int32_t second = choose_client_hash(targets, 3, 0x7 & ~(1U << first), "127.0.0.1");
    EXPECT_EQ(count_of(get_many(20, "/ip"), 200), 20);
    EXPECT_EQ(keepalive_backend_seen(three[(size_t)first], "GET", "/ip"), 20);
    keepalive_backend_stop(three[(size_t)first]);
    EXPECT_EQ(count_of(get_many(20, "/moved"), 200), 20);
    EXPECT_EQ(keepalive_backend_seen(three[(size_t)second], "GET", "/moved"), 20);
}

TEST_P(BackendTargets, ATargetKilledUnderLoadCostsNoRequestAndGivesNo502)
{
    KeepAliveBackend *a = add_backend();
    KeepAliveBackend *b = add_backend();
    KeepAliveBackend *c = add_backend();
    // The killed target stays out for the rest of the test, however long a loaded machine
    // makes it take.
    start_targets({{a->port, 1}, {b->port, 1}, {c->port, 1}}, ",\"fail_timeout_ms\":600000");
    constexpr int CLIENTS = 4;
    constexpr int EACH = 300;
    std::atomic<int> done{0};
    std::vector<std::vector<int>> results(CLIENTS);
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; i++)
        clients.emplace_back([&, i] {
            results[(size_t)i] = get_many(EACH, "/load");
            done++;
        });
    // Killed once the load runs on every target: connections in use and idle ones close, new
    // connects are refused.
    long long deadline = now_ms() + 10000;
    while (keepalive_backend_seen(b, "GET", "/load") < 20 && now_ms() < deadline)
        usleep(1000);
    keepalive_backend_stop(b);
    for (std::thread &client : clients)
        client.join();
    int ok = 0, bad_gateway = 0, lost = 0;
    for (const std::vector<int> &statuses : results) {
        ok += count_of(statuses, 200);
        bad_gateway += count_of(statuses, 502);
        lost += count_of(statuses, -1);
    }
    EXPECT_EQ(bad_gateway, 0);
    if (GetParam().per_request) {
        // Every request is a GET: one that got no byte of an answer went to another target.
        EXPECT_EQ(ok, CLIENTS * EACH) << lost << " lost";
    } else {
        // A tunnel already forwarded to the dying target (also one the kernel queued for its
        // listener before that closed) ends with it; nothing else is lost.
        EXPECT_EQ(ok + lost, CLIENTS * EACH);
        EXPECT_LT(lost, CLIENTS * EACH / 10) << ok << " answered";
    }
    // From now on every new connection or request finds a live target at once.
    EXPECT_EQ(count_of(get_many(30, "/after"), 200), 30);
    EXPECT_EQ(report_targets()[1]["up"], 0);
    EXPECT_GT(keepalive_backend_seen(a, "GET", "/load") + keepalive_backend_seen(c, "GET", "/load"), 0);
}

TEST_P(BackendTargets, ATargetThatFailedGetsRequestsAgainAfterFailTimeout)
{
    KeepAliveBackend *a = add_backend();
    // Free, not held: a backend starts on it later.
    int dead_port = free_port();
    constexpr int FAIL_TIMEOUT_MS = 1500;
    start_targets({{a->port, 1}, {dead_port, 1}}, ",\"fail_timeout_ms\":" + std::to_string(FAIL_TIMEOUT_MS));
    // The second request's turn is the dead target: its connect fails, the request goes to the
    // live one, and the dead one is out. No client sees it.
    EXPECT_EQ(count_of(get_many(2, "/before"), 200), 2);
    EXPECT_EQ(report_targets()[1]["up"], 0);
    EXPECT_EQ(report_targets()[1]["errors"], 1);
    EXPECT_EQ(count_of(get_many(4, "/before"), 200), 4);
    EXPECT_EQ(keepalive_backend_seen(a, "GET", "/before"), 6);
    long long revived = now_ms();
    KeepAliveBackend *b = add_backend({}, dead_port);
    // Once its time out is over, requests find it again.
    long long deadline = revived + FAIL_TIMEOUT_MS + 3000;
    while (keepalive_backend_seen(b, "GET", "/after") == 0 && now_ms() < deadline)
        EXPECT_EQ(count_of(get_many(1, "/after"), 200), 1);
    EXPECT_GT(keepalive_backend_seen(b, "GET", "/after"), 0) << "no request within " << (now_ms() - revived) << " ms";
    EXPECT_EQ(report_targets()[1]["up"], 1);
}

// A backend that takes connections and closes each one once it has the request, without a byte
// of answer, is a failure of its target in both modes, and max_fails of them take it out: in the
// per-request mode the request goes to the other target, in the tunnel mode its client sees the
// close (no 502 is made up inside a raw relay) and later clients go to the other target.
TEST_P(BackendTargets, ABackendThatClosesBeforeAByteIsAFailureOfItsTarget)
{
    KeepAliveBackend *a = add_backend();
    ThreadedBackend closer;
    ASSERT_TRUE(threaded_backend_start(&closer, [](int fd, int) { (void)recv_until(fd, "\r\n\r\n"); }));
    start_targets({{a->port, 1}, {closer.port, 1}}, ",\"max_fails\":2,\"fail_timeout_ms\":600000");
    // Round robin gives the closer two of the first four.
    std::vector<int> statuses = get_many(4, "/first");
    EXPECT_EQ(closer.accepted.load(), 2);
    EXPECT_EQ(count_of(statuses, 200), GetParam().per_request ? 4 : 2);
    EXPECT_EQ(count_of(statuses, 502), 0);
    EXPECT_EQ(report_targets()[1]["up"], 0) << status_report();
    // Only the per-request mode's client got a 502 from it, or would have without the retry.
    EXPECT_EQ(report_targets()[1]["errors"], GetParam().per_request ? 2 : 0);
    // It is out: every later request goes to the other target.
    EXPECT_EQ(count_of(get_many(6, "/later"), 200), 6);
    EXPECT_EQ(closer.accepted.load(), 2);
    EXPECT_EQ(keepalive_backend_seen(a, "GET", "/later"), 6);
    threaded_backend_stop(&closer);
}

TEST_P(BackendTargets, HealthChecksTakeATargetOutAndPutItBackWithinAnInterval)
{
    KeepAliveBackend *a = add_backend();
    KeepAliveBackend *b = add_backend();
    constexpr int INTERVAL_MS = 100;
    start_targets({{a->port, 1}, {b->port, 1}},
                  ",\"health_check\":{\"path\":\"/health\",\"interval_ms\":" + std::to_string(INTERVAL_MS) +
                      ",\"timeout_ms\":500}");
    // Checked at once, with the route's host (which the backend keeps just after it counts the
    // request).
    auto health_host = [b] {
        std::lock_guard<std::mutex> lock(b->mutex);
        return b->health_host;
    };
    long long deadline = now_ms() + 5000;
    while (health_host().empty() && now_ms() < deadline)
        usleep(5000);
    ASSERT_GT(keepalive_backend_seen(b, "GET", "/health"), 0);
    EXPECT_EQ(health_host(), "svc");
    b->health_status = 503;
    ASSERT_TRUE(wait_target_up(1, 0, 5000));
    EXPECT_EQ(count_of(get_many(10, "/out"), 200), 10);
    EXPECT_EQ(keepalive_backend_seen(b, "GET", "/out"), 0);
    // A redirect counts as healthy.
    b->health_status = 302;
    ASSERT_TRUE(wait_target_up(1, 1, 5000));
    EXPECT_EQ(count_of(get_many(10, "/back"), 200), 10);
    EXPECT_EQ(keepalive_backend_seen(b, "GET", "/back"), 5);
}

// A proxy that has no descriptor left for a backend socket fails the request, but that is its own
// want, not the targets': they stay up, without errors, and the route counts it apart.
TEST_P(BackendTargets, ConnectsTheProxyCannotOpenForWantOfDescriptorsAreNotTheTargetsFault)
{
    KeepAliveBackend *a = add_backend();
    KeepAliveBackend *b = add_backend();
    start_targets({{a->port, 1}, {b->port, 1}}, ",\"max_fails\":1,\"fail_timeout_ms\":600000");
    HttpClient client;
    ASSERT_TRUE(http_client_open(&client, port, GetParam().tls));
    // Accepted (and with TLS, past the handshake) before the limit, so that only the backend
    // sockets find no descriptor.
    ASSERT_TRUE(wait_status_number("active_connections", 1, 5000));
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = (rlim_t)lowest_free_fd();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    HttpAnswer answer = http_client_get(&client, "/starved", "svc");
    setrlimit(RLIMIT_NOFILE, &saved);
    http_client_close(&client);
    EXPECT_EQ(answer.status, 502);

    nlohmann::json route = nlohmann::json::parse(status_report())["routes"][0];
    EXPECT_EQ(route["local_errors"], 2) << route;
    EXPECT_EQ(route["errors"], 0) << route;
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(route["targets"][i]["up"], 1) << route;
        EXPECT_EQ(route["targets"][i]["errors"], 0) << route;
    }
    // With descriptors again, both targets take their share at once.
    EXPECT_EQ(count_of(get_many(4, "/fed"), 200), 4);
    EXPECT_EQ(keepalive_backend_seen(a, "GET", "/fed"), 2);
    EXPECT_EQ(keepalive_backend_seen(b, "GET", "/fed"), 2);
}

// A backend on ::1 that answers 200 only to a Host header that names it as a URL does,
// "[::1]:PORT", and 400 to anything else, as strict servers do; it keeps each Host it read.
struct StrictIpv6Backend {
    int listen_fd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::string> hosts;

    bool start()
    {
        listen_fd = listen_on("::1", 16, &port);
        if (listen_fd == -1)
            return false;
        acceptor = std::thread([this] {
            while (!stopping) {
                int fd = accept_timeout(listen_fd, 50);
                if (fd == -1)
                    continue;
                std::string head = recv_until(fd, "\r\n\r\n");
                size_t at = head.find("\r\nHost: ");
                std::string host = at == std::string::npos ? "" : head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    hosts.push_back(host);
                }
                bool named = host == "[::1]:" + std::to_string(port);
                send_text(fd, named ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                    : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                close(fd);
            }
        });
        return true;
    }

    void stop()
    {
        stopping = true;
        if (acceptor.joinable())
            acceptor.join();
        if (listen_fd != -1)
            close(listen_fd);
    }

    size_t seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return hosts.size();
    }
};

// The check of an IPv6 target of a route without a host names the target as its Host, in
// brackets: without them a strict backend refuses the check and the target never gets traffic.
TEST_P(BackendTargets, TheCheckOfAnIpv6TargetNamesItInBrackets)
{
    if (!ipv6_loopback_available())
        GTEST_SKIP() << "no IPv6 loopback";
    StrictIpv6Backend backend;
    ASSERT_TRUE(backend.start());
    port = start_on_free_port([&](int free) {
        port = free;
        return mode_config("{\"targets\":[{\"target_ip\":\"::1\",\"target_port\":" + std::to_string(backend.port) +
                           "}],\"max_fails\":1,\"health_check\":{\"path\":\"/health\",\"interval_ms\":20,"
                           "\"timeout_ms\":500}}");
    });
    ASSERT_NE(port, -1) << proxy_last_error();
    long long deadline = now_ms() + 5000;
    while (backend.seen() < 3 && now_ms() < deadline)
        usleep(5000);
    proxy_stop();
    backend.stop();
    ASSERT_GE(backend.seen(), 3u);
    EXPECT_EQ(backend.hosts[0], "[::1]:" + std::to_string(backend.port));
    EXPECT_EQ(backend.hosts[2], backend.hosts[0]);
}

// What the checks decided does not outlive them: a reload that drops a route's check, or changes
// it, lets the target that the old check took out take requests at once; a reload that keeps the
// check keeps it out.
TEST_P(BackendTargets, AReloadThatDropsOrChangesTheCheckForgetsWhatTheOldOneDecided)
{
    KeepAliveBackend *a = add_backend();
    KeepAliveBackend *b = add_backend();
    const std::string keys = ",\"max_fails\":1,\"fail_timeout_ms\":600000";
    const std::string failing = ",\"health_check\":{\"path\":\"/health\",\"interval_ms\":20,\"timeout_ms\":500}";
    start_targets({{a->port, 1}, {b->port, 1}}, keys + failing);
    b->health_status = 503;
    const struct {
        const char *what;
        std::string route_keys;
        int b_up;
    } cases[] = {
        {"check dropped", keys, 1},
        // b answers every path but /health with 200.
        {"check changed", keys + ",\"health_check\":{\"path\":\"/ready\",\"interval_ms\":20,\"timeout_ms\":500}", 1},
        {"check kept", keys + failing, 0},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = "/after-" + std::to_string(++round);
        ASSERT_EQ(proxy_reload(targets_config({{a->port, 1}, {b->port, 1}}, keys + failing).c_str()), 0)
            << proxy_last_error();
        ASSERT_TRUE(wait_target_up(1, 0, 5000));
        ASSERT_EQ(proxy_reload(targets_config({{a->port, 1}, {b->port, 1}}, c.route_keys).c_str()), 0)
            << proxy_last_error();
        if (c.b_up == 1) {
            ASSERT_TRUE(wait_target_up(1, 1, 5000));
        }
        EXPECT_EQ(count_of(get_many(10, path), 200), 10);
        EXPECT_EQ(keepalive_backend_seen(b, "GET", path), c.b_up == 1 ? 5 : 0);
    }
}

TEST_P(BackendTargets, EveryTargetDownGivesThe502AndTheyAreAllTriedAgain)
{
    std::vector<std::pair<int, int>> dead = {{dead_port(), 1}, {dead_port(), 1}, {dead_port(), 1}};
    start_targets(dead);
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        long long started = now_ms();
        std::vector<int> statuses = get_many(1, "/");
        EXPECT_LT(now_ms() - started, BACKEND_TRIES_LIMIT_MS);
        EXPECT_EQ(statuses[0], 502);
        nlohmann::json route = nlohmann::json::parse(status_report())["routes"][0];
        EXPECT_EQ(route["errors"], 3 * round);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(route["targets"][(size_t)i]["errors"], round);
            EXPECT_EQ(route["targets"][(size_t)i]["up"], 0);
        }
    }
    // The answer is the one of a route whose backend cannot be reached.
    HttpAnswer answer = http_get_once(port, GetParam().tls, "/", "svc");
    EXPECT_EQ(answer.head + answer.body, BACKEND_FAILED_RESPONSE);
}

// A reload keeps what the run learned about the targets it keeps (counters, a failure that keeps
// one out, pooled connections), starts a new target at 0 and up, and closes the idle connections
// of a removed one. Keys it refuses give the start's messages and change nothing.
TEST_P(BackendTargets, AReloadCarriesUnchangedTargetsAndStartsNewOnesAfresh)
{
    KeepAliveBackend *a = add_backend({0, false, 0, 0, "a"});
    KeepAliveBackend *b = add_backend({0, false, 0, 0, "b"});
    KeepAliveBackend *c = add_backend({0, false, 0, 0, "c"});
    int dead_port = this->dead_port();
    const std::string keys = ",\"fail_timeout_ms\":600000";
    start_targets({{a->port, 1}, {b->port, 1}, {dead_port, 1}}, keys);
    // The dead target's turn fails over to a live one and takes it out for the rest of the test.
    EXPECT_EQ(count_of(get_many(6, "/before"), 200), 6);
    nlohmann::json before = report_targets();
    ASSERT_EQ(before.size(), 3u);
    ASSERT_EQ(before[2]["up"], 0);
    ASSERT_EQ(before[2]["errors"], 1);
    ASSERT_GT(before[1]["hits"], 0);
    if (GetParam().per_request) {
        // b has its one connection idle in its pool; a has one more, which the failed-over
        // request opened.
        ASSERT_TRUE(keepalive_backend_wait_open(a, 2, 5000)) << a->open.load();
        ASSERT_TRUE(keepalive_backend_wait_open(b, 1, 5000)) << b->open.load();
    }

    // A refused text gives the message the start gives and leaves the run as it was.
    const struct {
        std::string route_keys;
        std::string message;
    } refused[] = {
        {keys + ",\"balance\":\"random\"", "route 0: balance must be round_robin, least_connections or client_ip"},
        {keys + ",\"max_fails\":0", "route 0: max_fails must be a whole number from 1 to 100"},
        {keys + ",\"health_check\":{\"path\":\"h\"}", "route 0: health_check path must be text starting with /"},
        {keys + ",\"target_port\":1", "route 0: targets and target_ip/target_port are exclusive"},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(proxy_reload(targets_config({{b->port, 1}}, r.route_keys).c_str()), -1);
        EXPECT_EQ(std::string(proxy_last_error()), r.message);
    }
    EXPECT_EQ(report_targets(), before);

    // a goes, b and the dead one stay, c comes.
    ASSERT_EQ(proxy_reload(targets_config({{b->port, 1}, {dead_port, 1}, {c->port, 1}}, keys).c_str()), 0)
        << proxy_last_error();
    nlohmann::json after = report_targets();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[1]) << "b keeps its counters and health";
    EXPECT_EQ(after[1], before[2]) << "the dead target stays out with its errors";
    EXPECT_EQ(after[2]["port"], c->port);
    EXPECT_EQ(after[2]["hits"], 0);
    EXPECT_EQ(after[2]["errors"], 0);
    EXPECT_EQ(after[2]["up"], 1);
    nlohmann::json route = nlohmann::json::parse(status_report())["routes"][0];
    EXPECT_EQ(route["hits"], after[0]["hits"].get<long>() + after[1]["hits"].get<long>());
    EXPECT_EQ(route["errors"], after[0]["errors"].get<long>() + after[1]["errors"].get<long>());
    if (!GetParam().per_request)
        return;
    EXPECT_TRUE(keepalive_backend_wait_open(a, 0, 5000)) << "the removed target's idle connections stay open";
    // The next requests go to b and c (the dead one is still out); b's comes on the connection
    // b's pool had before the reload, its first, c's on c's first.
    HttpClient client;
    ASSERT_TRUE(http_client_open(&client, port, GetParam().tls));
    for (int i = 0; i < 2; i++) {
        HttpAnswer answer = http_client_get(&client, "/after", "svc");
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "conn=1 /after") << answer.head;
    }
    http_client_close(&client);
    EXPECT_EQ(keepalive_backend_seen(b, "GET", "/after"), 1);
    EXPECT_EQ(keepalive_backend_seen(c, "GET", "/after"), 1);
    EXPECT_EQ(keepalive_backend_seen(a, "GET", "/after"), 0);
}

// The health checks follow the reloads: a reload that brings the first check starts them, and a
// target that a reload removes is not checked any more.
TEST_P(BackendTargets, HealthChecksFollowTheTargetsOfTheCurrentSnapshot)
{
    KeepAliveBackend *a = add_backend();
    KeepAliveBackend *b = add_backend();
    KeepAliveBackend *c = add_backend();
    start_targets({{a->port, 1}, {b->port, 1}});
    const std::string check = ",\"health_check\":{\"path\":\"/health\",\"interval_ms\":20,\"timeout_ms\":500}";
    ASSERT_EQ(proxy_reload(targets_config({{a->port, 1}, {c->port, 1}}, check).c_str()), 0) << proxy_last_error();
    long long deadline = now_ms() + 5000;
    while ((keepalive_backend_seen(a, "GET", "/health") == 0 || keepalive_backend_seen(c, "GET", "/health") == 0) &&
           now_ms() < deadline)
        usleep(5000);
    ASSERT_GT(keepalive_backend_seen(a, "GET", "/health"), 0);
    ASSERT_GT(keepalive_backend_seen(c, "GET", "/health"), 0);
    EXPECT_EQ(keepalive_backend_seen(b, "GET", "/health"), 0) << "b was removed before any check";

    // c goes; a goes on being checked, c is not any more (a check in flight at the reload may
    // still have arrived).
    ASSERT_EQ(proxy_reload(targets_config({{a->port, 1}}, check).c_str()), 0) << proxy_last_error();
    int c_seen = keepalive_backend_seen(c, "GET", "/health");
    int a_seen = keepalive_backend_seen(a, "GET", "/health");
    deadline = now_ms() + 5000;
    while (keepalive_backend_seen(a, "GET", "/health") < a_seen + 5 && now_ms() < deadline)
        usleep(5000);
    EXPECT_GE(keepalive_backend_seen(a, "GET", "/health"), a_seen + 5);
    EXPECT_LE(keepalive_backend_seen(c, "GET", "/health"), c_seen + 1);
    // A failing check still takes a out: the checks of the new snapshot decide its state.
    a->health_status = 503;
    EXPECT_TRUE(wait_target_up(0, 0, 5000));
}

INSTANTIATE_TEST_SUITE_P(Modes, BackendTargets, every_mode_case(), mode_case_name);

}  // namespace
