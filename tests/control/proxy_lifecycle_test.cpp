// Start and stop: start failures and what they leave, restarts, and stops with idle or returning clients.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pthread.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/proxy_state.h"
#include "quorvel_proxy.h"
#include "support/clock.h"
#include "support/configs.h"
#include "support/counts.h"
#include "support/files.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/python_backend.h"
#include "support/report.h"

namespace {

std::string get_request(const std::string &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
}

bool is_ok(const std::string &response)
{
    return response.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// Runs proxy_stop on another thread and gives it limit_ms. A stop that is still running then is
// reported, and unstick (by default one client connection, which wakes a stop that hangs in
// accept) lets it end, so that the test fails instead of hanging.
long long timed_stop(int port, int limit_ms, bool *returned, const std::function<void()> &unstick = nullptr)
{
    long long started = now_ms();
    std::future<int> done = std::async(std::launch::async, proxy_stop);
    *returned = done.wait_for(std::chrono::milliseconds(limit_ms)) == std::future_status::ready;
    if (!*returned) {
        if (unstick) {
            unstick();
        } else {
            int fd = connect_loopback(port);
            if (fd != -1)
                close(fd);
        }
    }
    done.wait();
    return now_ms() - started;
}

class Lifecycle : public ProxyRunTest {
protected:
    static pid_t backend_pid;
    static int backend_port;

    static void SetUpTestSuite()
    {
        std::vector<int> ports;
        backend_pid = start_python_backend(1, &ports);
        backend_port = ports.empty() ? 0 : ports[0];
        start_runtime_threads();
    }
    static void TearDownTestSuite() { stop_process(backend_pid); }

    void SetUp() override
    {
        ASSERT_GT(backend_pid, 0) << "python backend did not start";
        ProxyRunTest::SetUp();
    }
    // Asserts that nothing of a failed start is left: not running, no descriptor, no thread.
    void expect_nothing_left(const std::string &message)
    {
        EXPECT_EQ(std::string(proxy_last_error()), message);
        EXPECT_EQ(proxy_status(), 0);
        EXPECT_EQ(status_number(status_report(), "running"), 0);
        // A start that fails after starting a thread joins it, and the kernel may list it a moment longer.
        EXPECT_TRUE(wait_process_counts(fds_before, threads_before, 3000))
            << message << ": descriptors " << open_fd_count() << " (before " << fds_before << "), threads "
            << thread_count() << " (before " << threads_before << ")";
        EXPECT_EQ(g.random_ready, 0) << message;
        const Settings *settings = (const Settings *)atomic_load_ptr(&g.settings);
        EXPECT_TRUE(settings == nullptr || settings->tls == nullptr) << message;
    }
};

pid_t Lifecycle::backend_pid = -1;
int Lifecycle::backend_port = 0;

TEST_F(Lifecycle, StartFailuresReportTheirReasonAndLeaveNothingOpen)
{
    EXPECT_EQ(proxy_start(nullptr), -1);
    expect_nothing_left("config_json is NULL");

    EXPECT_EQ(proxy_start("not json"), -1);
    expect_nothing_left("config not a JSON object");

    int held_port = 0;
    int holder = listen_loopback(1, &held_port);
    ASSERT_NE(holder, -1);
    fds_before++;
    EXPECT_EQ(proxy_start(plain_config(held_port, backend_port).c_str()), -1);
    expect_nothing_left("bind port " + std::to_string(held_port) + " failed (in use?)");
    close(holder);
    fds_before--;

    // No descriptor can be opened: the listening socket cannot be created.
    std::string config = plain_config(free_port(), backend_port);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = (rlim_t)lowest_free_fd();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    int result = proxy_start(config.c_str());
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(result, -1);
    expect_nothing_left("socket() failed: Too many open files");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A default thread stack far larger than the machine can map makes the accept thread's creation
// fail. The sanitizers create threads their own way, so this runs in plain builds only.
// Makes the process's default thread stack one that cannot be mapped; false when it cannot.
bool default_stack_unmappable(pthread_attr_t *saved)
{
    if (pthread_getattr_default_np(saved) != 0)
        return false;
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, (size_t)1 << 46);
    bool set = pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
    return set;
}

void default_stack_restore(pthread_attr_t *saved)
{
    pthread_setattr_default_np(saved);
    pthread_attr_destroy(saved);
}

TEST_F(Lifecycle, AcceptThreadThatCannotBeCreatedFailsTheStart)
{
    pthread_attr_t saved;
    ASSERT_TRUE(default_stack_unmappable(&saved));
    int port = free_port();
    int result = proxy_start(plain_config(port, backend_port).c_str());
    default_stack_restore(&saved);
    ASSERT_EQ(result, -1) << "the thread was created after all";
    // The engine's loops take the accept thread's place.
    expect_nothing_left(engine_workers() > 0 ? "workers could not be started" : "accept thread spawn failed");
    EXPECT_TRUE(port_is_free(port));
}

// Connection and relay threads carry their own stack size, so a process default that cannot be
// mapped leaves clients served.
TEST_F(Lifecycle, SessionThreadsDoNotUseTheDefaultStack)
{
    int port = free_port();
    ASSERT_EQ(proxy_start(plain_config(port, backend_port).c_str()), 0) << proxy_last_error();
    pthread_attr_t saved;
    ASSERT_TRUE(default_stack_unmappable(&saved));
    std::string first = http_exchange(port, get_request("/a"));
    std::string second = http_exchange(port, get_request("/b"));
    default_stack_restore(&saved);
    EXPECT_TRUE(is_ok(first)) << first;
    EXPECT_TRUE(is_ok(second)) << second;
}
#endif

// With TLS on and the redirect port equal to the main port, the second bind fails: the main
// socket is closed again and the TLS objects are released.
TEST_F(Lifecycle, RedirectPortThatCannotBeBoundClosesTheMainPort)
{
    std::string dir = make_temp_dir();
    ASSERT_EQ(run_command("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                          "-subj /CN=localhost -keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null"),
              0);
    int port = free_port();
    std::string config = "{\"listen_port\":" + std::to_string(port) + ",\"tls_cert\":\"" + dir +
                         "/cert.pem\",\"tls_key\":\"" + dir + "/key.pem\",\"http_redirect_port\":" +
                         std::to_string(port) + ",\"routes\":[{\"target_port\":" + std::to_string(backend_port) +
                         "}]}";
    EXPECT_EQ(proxy_start(config.c_str()), -1);
    remove_tree(dir);
    expect_nothing_left("bind port " + std::to_string(port) + " failed (in use?)");
    EXPECT_TRUE(port_is_free(port));
}

TEST_F(Lifecycle, SecondStartLeavesTheFirstProxyServing)
{
    int port = free_port();
    ASSERT_EQ(proxy_start(plain_config(port, backend_port).c_str()), 0) << proxy_last_error();
    EXPECT_EQ(std::string(proxy_last_error()), "");
    int other_port = free_port();
    EXPECT_EQ(proxy_start(plain_config(other_port, backend_port).c_str()), -1);
    EXPECT_EQ(std::string(proxy_last_error()), "already running");
    EXPECT_EQ(proxy_status(), 1);
    EXPECT_TRUE(port_is_free(other_port));
    EXPECT_TRUE(is_ok(http_exchange(port, get_request("/"))));
    EXPECT_EQ(status_number(status_report(), "listen_port"), port);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(status_number(status_report(), "total_connections"), 1);
}

// A host thread that polls proxy_status while another starts and stops the proxy: every start,
// failed or not, runs while the poller reads, and each answer it gives on request matches the
// state the other thread has just left. Under ThreadSanitizer this also shows that no start
// writes the running flag without an atomic operation.
class StatusPoller {
public:
    StatusPoller() : thread_([this] { poll(); }) {}
    ~StatusPoller()
    {
        done_.store(true);
        thread_.join();
    }
    // The poller's next reading, taken after this call.
    int fresh_reading()
    {
        int asked = asked_.fetch_add(1) + 1;
        while (answered_.load() != asked)
            std::this_thread::yield();
        return answer_.load();
    }
    long readings() const { return readings_.load(); }

private:
    void poll()
    {
        while (!done_.load()) {
            int asked = asked_.load();
            int status = proxy_status();
            readings_.fetch_add(1);
            if (asked != answered_.load()) {
                answer_.store(status);
                answered_.store(asked);
            }
        }
    }
    std::atomic<bool> done_{false};
    std::atomic<int> asked_{0};
    std::atomic<int> answered_{0};
    std::atomic<int> answer_{-1};
    std::atomic<long> readings_{0};
    std::thread thread_;
};

TEST_F(Lifecycle, StatusPolledFromAnotherThreadFollowsStartsAndStops)
{
    constexpr int CYCLES = 40;
    StatusPoller poller;
    for (int cycle = 0; cycle < CYCLES; cycle++) {
        // A port probed free may be taken before the proxy binds it: the start is made again then.
        ASSERT_NE(start_on_free_port([](int free) { return plain_config(free, backend_port); }), -1) << proxy_last_error();
        EXPECT_EQ(poller.fresh_reading(), 1) << "cycle " << cycle << ": after a start";
        EXPECT_EQ(proxy_start(plain_config(free_port(), backend_port).c_str()), -1);
        EXPECT_EQ(poller.fresh_reading(), 1) << "cycle " << cycle << ": after a refused second start";
        EXPECT_EQ(proxy_stop(), 0);
        EXPECT_EQ(poller.fresh_reading(), 0) << "cycle " << cycle << ": after a stop";
        // A start that fails after it has reset the record.
        EXPECT_EQ(proxy_start("{\"listen_port\":1}"), -1);
        EXPECT_EQ(std::string(proxy_last_error()), "routes array required");
        EXPECT_EQ(poller.fresh_reading(), 0) << "cycle " << cycle << ": after a failed start";
    }
    EXPECT_GT(poller.readings(), 4L * CYCLES);
}

// After a stop the last run stays visible, also through a failed start; the next start clears it.
TEST_F(Lifecycle, RestartClearsCountersAndRoutes)
{
    EXPECT_EQ(proxy_stop(), 0);
    int port = free_port();
    RefusedPort refused;
    ASSERT_NE(refused.fd, -1);
    std::string first = routes_config(port, {{"first-host", "/a", backend_port, ""}, {"", "/b", refused.port, ""}});
    ASSERT_EQ(proxy_start(first.c_str()), 0) << proxy_last_error();
    EXPECT_TRUE(is_ok(http_exchange(port, "GET /a HTTP/1.1\r\nHost: first-host\r\nConnection: close\r\n\r\n")));
    EXPECT_EQ(http_exchange(port, get_request("/b")).rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u);
    EXPECT_EQ(http_exchange(port, get_request("/c")), NO_ROUTE_RESPONSE);
    EXPECT_EQ(proxy_stop(), 0);
    EXPECT_EQ(proxy_stop(), 0);
    EXPECT_EQ(proxy_status(), 0);

    for (bool after_failed_start : {false, true}) {
        if (after_failed_start) {
            EXPECT_EQ(proxy_start(nullptr), -1);
        }
        std::string text = status_report();
        EXPECT_EQ(status_number(text, "running"), 0);
        EXPECT_EQ(status_number(text, "listen_port"), port);
        EXPECT_EQ(status_number(text, "active_connections"), 0);
        EXPECT_EQ(status_number(text, "total_connections"), 3);
        EXPECT_EQ(route_status_number(text, 0, "hits"), 1);
        EXPECT_EQ(route_status_number(text, 1, "errors"), 1);
    }

    int second_port = free_port();
    ASSERT_EQ(proxy_start(routes_config(second_port, {{"second-host", "/z", backend_port, ""}}).c_str()), 0);
    std::string text = status_report();
    EXPECT_EQ(status_number(text, "running"), 1);
    EXPECT_EQ(status_number(text, "listen_port"), second_port);
    EXPECT_EQ(status_number(text, "total_connections"), 0);
    EXPECT_EQ(route_status_number(text, 0, "hits"), 0);
    EXPECT_EQ(route_status_number(text, 0, "errors"), 0);
    EXPECT_EQ(route_status_number(text, 1, "hits"), -1) << "a route of the first run is still listed";
    EXPECT_EQ(text.find("first-host"), std::string::npos);
    EXPECT_NE(text.find("second-host"), std::string::npos);
}

// The proxy closes first after a 502, which leaves those connections in TIME_WAIT on its port.
TEST_F(Lifecycle, RestartBindsThePortWhileOldConnectionsSitInTimeWait)
{
    int port = free_port();
    std::string config = routes_config(port, {{"", "/only", backend_port, ""}});
    ASSERT_EQ(proxy_start(config.c_str()), 0) << proxy_last_error();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(http_exchange(port, get_request("/")), NO_ROUTE_RESPONSE);
    proxy_stop();
    std::string table;
    if (time_wait_count(port) == 0 && time_wait_table_full(&table))
        GTEST_SKIP() << "no connection can enter TIME_WAIT on this machine now: " << table;
    ASSERT_GT(time_wait_count(port), 0) << "no connection in TIME_WAIT";
    ASSERT_EQ(proxy_start(config.c_str()), 0) << proxy_last_error();
    EXPECT_TRUE(is_ok(http_exchange(port, get_request("/only"))));
}

// The accept thread is blocked in accept when the stop comes; no further client connects.
TEST_F(Lifecycle, StopWithoutClientsReturnsAtOnce)
{
    for (int round = 0; round < 10; round++) {
        int port = start_on_free_port([](int free) { return plain_config(free, backend_port); });
        ASSERT_NE(port, -1) << proxy_last_error();
        if (round % 2 == 1) {
            EXPECT_TRUE(is_ok(http_exchange(port, get_request("/"))));
        }
        // Lets the accept thread reach its accept.
        usleep(20000);
        bool returned = false;
        long long took = timed_stop(port, 2000, &returned);
        ASSERT_TRUE(returned) << "proxy_stop waited for a client to connect";
        EXPECT_LT(took, 1000) << "round " << round;
        EXPECT_EQ(proxy_status(), 0);
        EXPECT_TRUE(port_is_free(port));
    }
}

// Polls until the proxy's port refuses connections: the stop has closed its listening sockets
// and drains. False after timeout_ms.
bool wait_listener_closed(int port, int timeout_ms)
{
    for (long long deadline = now_ms() + timeout_ms; now_ms() < deadline; usleep(2000)) {
        int fd = connect_loopback(port);
        if (fd == -1)
            return true;
        close(fd);
    }
    return false;
}

// Runs proxy_stop on another thread, and returns once the stop has closed its port and drains.
std::future<int> stop_until_draining(int port)
{
    std::future<int> stop = std::async(std::launch::async, proxy_stop);
    EXPECT_TRUE(wait_listener_closed(port, 3000)) << "the stop did not close its port";
    return stop;
}

// Whether the stop has returned within limit_ms from now; it is waited for either way.
bool stop_returns_within(std::future<int> *stop, int limit_ms)
{
    bool returned = stop->wait_for(std::chrono::milliseconds(limit_ms)) == std::future_status::ready;
    stop->wait();
    return returned;
}

// A proxy in front of the test's own backend listener, and a client of it whose request head has
// reached that backend: the client's and the backend's ends of the exchange, with time-outs.
struct HeldExchange {
    int port = -1;
    int client = -1;
    int backend = -1;
};

HeldExchange hold_exchange(int listener, int backend_port, bool per_request, const std::string &request)
{
    HeldExchange held;
    held.port = start_on_free_port([&](int free) {
        std::string config = routes_config(free, {{"", "/", backend_port, ""}});
        return per_request ? config.insert(1, "\"per_request\":true,") : config;
    });
    if (held.port == -1)
        return held;
    held.client = connect_loopback(held.port);
    if (held.client == -1 || !send_text(held.client, request))
        return held;
    set_socket_timeout(held.client, 5000);
    held.backend = accept_timeout(listener, 5000);
    if (held.backend == -1)
        return held;
    set_socket_timeout(held.backend, 5000);
    if (recv_until(held.backend, "\r\n\r\n").empty()) {
        close(held.backend);
        held.backend = -1;
    }
    return held;
}

// A stop waits for a response that is still on its way, in both modes: its client gets all of
// it, and the stop returns once that client has left, well before the drain's 5 s are over. A
// rolling restart relies on this.
TEST_F(Lifecycle, AStopLetsAResponseOnItsWayReachItsClient)
{
    int slow_port = 0;
    int slow_backend = listen_loopback(4, &slow_port);
    ASSERT_NE(slow_backend, -1);
    for (bool per_request : {false, true}) {
        SCOPED_TRACE(per_request ? "per-request" : "tunnel");
        HeldExchange held = hold_exchange(slow_backend, slow_port, per_request, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
        ASSERT_NE(held.backend, -1) << proxy_last_error();

        std::future<int> stop = stop_until_draining(held.port);
        // The response comes during the drain, in two parts.
        EXPECT_TRUE(send_text(held.backend, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"));
        usleep(100000);
        EXPECT_TRUE(send_text(held.backend, "world"));
        std::string answer = recv_until(held.client, "helloworld");
        EXPECT_EQ(answer.substr(answer.size() - std::min<size_t>(answer.size(), 14)), "\r\n\r\nhelloworld") << answer;
        close(held.client);
        EXPECT_TRUE(stop_returns_within(&stop, 1500)) << "the stop waited on after its last client had left";
        close(held.backend);
    }
    close(slow_backend);
}

// A relayed client that sends during the stop: its bytes reach the backend, then the relay ends
// because the stop is under way, and the stop returns without waiting out the drain.
TEST_F(Lifecycle, BytesARelayedClientSendsDuringTheStopReachTheBackend)
{
    int relay_port = 0;
    int relay_backend = listen_loopback(4, &relay_port);
    ASSERT_NE(relay_backend, -1);
    HeldExchange held = hold_exchange(relay_backend, relay_port, false, "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(held.backend, -1) << proxy_last_error();
    EXPECT_TRUE(send_text(held.backend, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    EXPECT_NE(recv_until(held.client, "\r\n\r\nok"), "");

    std::future<int> stop = stop_until_draining(held.port);
    const std::string more = "GET /more HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_TRUE(send_text(held.client, more));
    EXPECT_NE(recv_until(held.backend, more).find(more), std::string::npos) << "the bytes sent during the stop were lost";
    std::string rest;
    EXPECT_TRUE(recv_to_close(held.client, &rest)) << "the relay went on after the stop";
    EXPECT_TRUE(stop_returns_within(&stop, 1500)) << "the stop waited out the drain";
    close(held.client);
    close(held.backend);
    close(relay_backend);
}

// Connections outlast the drain: one in its head, one in its relay with a silent backend, one
// that never sent a byte, and one whose client stopped reading a download, so that the relay is
// stuck in a send. The stop ends them after about 5 s, and the next run, with other routes, never
// sees anything of them, also when their clients speak again.
TEST_F(Lifecycle, StopEndsIdleConnectionsAndTheNextRunStaysClean)
{
    int quiet_port = 0;
    int quiet_backend = listen_loopback(4, &quiet_port);
    ASSERT_NE(quiet_backend, -1);
    int port = free_port();
    ASSERT_EQ(proxy_start(routes_config(port, {{"", "/", quiet_port, ""}}).c_str()), 0) << proxy_last_error();

    int in_head = connect_loopback(port);
    int in_relay = connect_loopback(port);
    int silent = connect_loopback(port);
    ASSERT_NE(in_head, -1);
    ASSERT_NE(in_relay, -1);
    ASSERT_NE(silent, -1);
    ASSERT_TRUE(send_text(in_head, "GET / HTTP/1.1\r\nHost:"));
    ASSERT_TRUE(send_text(in_relay, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    int backend = accept_timeout(quiet_backend, 5000);
    ASSERT_NE(backend, -1);
    EXPECT_NE(recv_until(backend, "\r\n\r\n"), "");
    int stalled = connect_loopback(port);
    ASSERT_NE(stalled, -1);
    ASSERT_TRUE(send_text(stalled, "GET /download HTTP/1.1\r\nHost: h\r\n\r\n"));
    int feeding = accept_timeout(quiet_backend, 5000);
    ASSERT_NE(feeding, -1);
    EXPECT_NE(recv_until(feeding, "\r\n\r\n"), "");
    // Fills every buffer between here and the client that does not read.
    const std::string chunk(1 << 16, 'd');
    size_t fed = 0;
    for (long long quiet_since = now_ms(); now_ms() - quiet_since < 300;) {
        ssize_t n = send(feeding, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            fed += (size_t)n;
            quiet_since = now_ms();
        } else {
            usleep(10000);
        }
    }
    ASSERT_GT(fed, chunk.size());
    ASSERT_TRUE(wait_status_number("active_connections", 4, 3000));

    bool returned = false;
    long long took = timed_stop(port, 9000, &returned, [&] {
        for (int fd : {in_head, in_relay, silent, backend, stalled, feeding})
            shutdown(fd, SHUT_RDWR);
    });
    ASSERT_TRUE(returned) << "the stop did not end the idle connections";
    EXPECT_GE(took, 4500) << "the stop did not wait for the connections";
    EXPECT_LE(took, 8000);
    EXPECT_EQ(status_number(status_report(), "active_connections"), 0);
    for (int fd : {in_head, in_relay, silent, backend, stalled, feeding}) {
        set_socket_timeout(fd, 2000);
        std::string rest;
        EXPECT_TRUE(recv_to_close(fd, &rest)) << "a connection of the stopped run is still open";
    }

    ASSERT_EQ(proxy_start(routes_config(port, {{"", "/new", backend_port, ""}}).c_str()), 0) << proxy_last_error();
    (void)send_text(in_head, " h\r\n\r\n");
    (void)send_text(in_relay, "GET /new HTTP/1.1\r\nHost: h\r\n\r\n");
    (void)send_text(silent, "GET /new HTTP/1.1\r\nHost: h\r\n\r\n");
    (void)send_text(backend, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    usleep(200000);
    std::string text = status_report();
    EXPECT_EQ(status_number(text, "total_connections"), 0);
    EXPECT_EQ(status_number(text, "active_connections"), 0);
    EXPECT_EQ(route_status_number(text, 0, "hits"), 0);
    EXPECT_EQ(route_status_number(text, 0, "errors"), 0);
    for (int fd : {in_head, in_relay, silent, backend, stalled, feeding})
        close(fd);
    close(quiet_backend);

    EXPECT_TRUE(is_ok(http_exchange(port, get_request("/new"))));
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(status_number(status_report(), "total_connections"), 1);
    EXPECT_EQ(route_status_number(status_report(), 0, "hits"), 1);
}

}  // namespace
