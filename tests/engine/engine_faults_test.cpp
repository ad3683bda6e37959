// The engine under faults from outside: a worker thread or descriptor it cannot have fails the
// start and leaves nothing behind; signals that interrupt its workers lose no byte and end no
// connection.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/certificates.h"
#include "support/http_client.h"
#include "support/pattern_backend.h"
#include "support/proxy_fixture.h"
#include "support/report.h"
#include "transport/splice_relay.h"

namespace {

// Thread creation that fails on request. This program defines pthread_create, so the proxy's
// calls (and every library's) come here before the C library's; while counting, the call with
// the number fail_at returns EAGAIN, as when the thread limit or memory is exhausted.
std::atomic<bool> g_counting{false};
std::atomic<int> g_creates{0};
std::atomic<int> g_fail_at{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                                                     void *(*start)(void *), void *arg)
{
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create real = (Create)dlsym(RTLD_NEXT, "pthread_create");
    if (g_counting.load()) {
        int number = g_creates.fetch_add(1) + 1;
        if (number == g_fail_at.load())
            return EAGAIN;
    }
    return real(thread, attr, start, arg);
}

namespace {

constexpr int WORKERS = 4;
// Large enough that a transfer spans many wake-ups of its worker, and so many signals.
constexpr size_t BULK_BYTES = 8u << 20;
constexpr int ROUND_TRIPS = 400;

// Counts the signals the workers took; the handler does nothing else, and it is installed
// without SA_RESTART, so every call it interrupts that can fail with EINTR does.
std::atomic<long> g_signals_taken{0};
void take_signal(int) { g_signals_taken.fetch_add(1, std::memory_order_relaxed); }

std::set<long> thread_ids(void)
{
    std::set<long> ids;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return ids;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ids.insert(strtol(entry->d_name, nullptr, 10));
    }
    closedir(dir);
    return ids;
}

// Sends SIGUSR1 to each of the given threads, round and round, until stopped.
struct SignalStorm {
    std::vector<long> targets;
    std::atomic<bool> stop{false};
    std::thread thread;

    void begin()
    {
        thread = std::thread([this] {
            while (!stop.load()) {
                for (long tid : targets)
                    syscall(SYS_tgkill, getpid(), tid, SIGUSR1);
                usleep(100);
            }
        });
    }
    void end()
    {
        stop.store(true);
        thread.join();
    }
};

bool exchange_pattern(int from, int to, size_t size, uint32_t seed)
{
    const std::string sent = pattern_body(size, seed);
    std::thread writer([&] { send_text(from, sent); });
    std::string got = recv_bytes(to, size);
    writer.join();
    return got == sent;
}

}  // namespace

class EngineFaults : public ProxyRunTest {
protected:
    static PatternBackend backend;
    static TestPki pki;

    static void SetUpTestSuite()
    {
        start_runtime_threads();
        raise_fd_limit();
        ASSERT_TRUE(pattern_backend_start(&backend));
        ASSERT_TRUE(shared_test_pki(&pki));
    }
    static void TearDownTestSuite() { pattern_backend_stop(&backend); }
    void TearDown() override
    {
        g_counting.store(false);
        g_fail_at.store(0);
        splice_set_enabled(true);
        ProxyRunTest::TearDown();
    }

    // The engine's configuration on listen_port: /pattern/ to the pattern backend, the rest to
    // other_port.
    std::string config(int listen_port, bool tls = false, int other_port = 1)
    {
        std::string text = routes_config(listen_port, {{"", "/pattern/", backend.port, ""}, {"", "/", other_port, ""}});
        std::string members = "\"workers\":" + std::to_string(WORKERS) + ",";
        if (tls)
            members += "\"tls_cert\":\"" + pki.ec_cert + "\",\"tls_key\":\"" + pki.ec_key + "\",";
        text.insert(1, members);
        return text;
    }

    // What a failed start must leave: not running, the port free again, every descriptor and
    // thread of it gone; and the next start works.
    void expect_failed_start_left_nothing(int result, int listen_port, const std::string &message)
    {
        EXPECT_EQ(result, -1) << message;
        EXPECT_EQ(proxy_status(), 0);
        EXPECT_TRUE(wait_process_counts(fds_before, threads_before, 3000))
            << message << ": descriptors " << open_fd_count() << " (before " << fds_before << "), threads "
            << thread_count() << " (before " << threads_before << ")\n"
            << thread_list();
        EXPECT_TRUE(port_is_free(listen_port)) << message;
    }

    void expect_serves_after(void)
    {
        int listen_port = free_port();
        ASSERT_EQ(proxy_start(config(listen_port).c_str()), 0) << proxy_last_error();
        EXPECT_EQ(pattern_response_error(http_exchange(listen_port, pattern_request(3000, 5)), 3000, 5), "");
        proxy_stop();
    }
};

PatternBackend EngineFaults::backend;
TestPki EngineFaults::pki;

// Whichever worker thread cannot be created, the start fails with its message and ends the
// workers that had begun, which were already taking clients from the listening socket. A thread
// the start can do without (the one that lingers on refused clients) leaves it serving.
TEST_F(EngineFaults, AWorkerThreadThatCannotBeCreatedFailsTheStartAndLeavesNothing)
{
    int listen_port = free_port();
    g_counting.store(true);
    ASSERT_EQ(proxy_start(config(listen_port).c_str()), 0) << proxy_last_error();
    g_counting.store(false);
    const int created = g_creates.exchange(0);
    proxy_stop();
    ASSERT_GE(created, WORKERS) << "a thread for each of the workers";
    ASSERT_TRUE(wait_process_counts(fds_before, threads_before, 3000));

    int failed_starts = 0;
    for (int fail_at = 1; fail_at <= created; fail_at++) {
        const std::string trace = "thread " + std::to_string(fail_at) + " of " + std::to_string(created);
        SCOPED_TRACE(trace);
        listen_port = free_port();
        g_creates.store(0);
        g_fail_at.store(fail_at);
        g_counting.store(true);
        int result = proxy_start(config(listen_port).c_str());
        g_counting.store(false);
        if (result == 0) {
            EXPECT_EQ(pattern_response_error(http_exchange(listen_port, pattern_request(3000, 5)), 3000, 5), "");
            proxy_stop();
            ASSERT_TRUE(wait_process_counts(fds_before, threads_before, 3000));
            continue;
        }
        failed_starts++;
        EXPECT_EQ(std::string(proxy_last_error()), "workers could not be started");
        expect_failed_start_left_nothing(result, listen_port, trace);
    }
    EXPECT_EQ(failed_starts, WORKERS) << "one failed start for each worker thread";
    g_fail_at.store(0);
    expect_serves_after();
}

// Descriptors running out at every step of the start: each failure says why and leaves
// nothing; some step is the engine's (an epoll set or an eventfd per worker), and with enough
// descriptors the start succeeds.
TEST_F(EngineFaults, DescriptorsRunningOutAtEveryStepFailTheStartAndLeaveNothing)
{
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::set<std::string> messages;
    bool started = false;
    for (int spare = 0; spare < 64 && !started; spare++) {
        SCOPED_TRACE(std::to_string(spare) + " descriptors to spare");
        int listen_port = free_port();
        const std::string text = config(listen_port);
        rlimit lowered = saved;
        lowered.rlim_cur = (rlim_t)(lowest_free_fd() + spare);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        int result = proxy_start(text.c_str());
        setrlimit(RLIMIT_NOFILE, &saved);
        if (result == 0) {
            started = true;
            proxy_stop();
            ASSERT_TRUE(wait_process_counts(fds_before, threads_before, 3000));
            break;
        }
        messages.insert(proxy_last_error());
        expect_failed_start_left_nothing(result, listen_port, proxy_last_error());
    }
    EXPECT_TRUE(started) << "the start never succeeded";
    EXPECT_EQ(messages.count("workers could not be started"), 1u) << "no failure was the engine's";
    expect_serves_after();
}

// Signals hit the workers hundreds of times a second while they accept, connect, splice, copy
// and shake hands: every epoll_wait and socket call they interrupt is taken up again. A
// kept-alive relay carries every byte both ways and stays open throughout, and downloads over
// plain (both zero-copy and buffered) and TLS arrive whole.
TEST_F(EngineFaults, SignalsOnTheWorkersLoseNoByteAndEndNoConnection)
{
    struct sigaction action = {};
    action.sa_handler = take_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    int raw_port = 0;
    int raw_listener = listen_loopback(4, &raw_port);
    ASSERT_NE(raw_listener, -1);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const std::set<long> before = thread_ids();
        port = free_port();
        ASSERT_EQ(proxy_start(config(port, tls, raw_port).c_str()), 0) << proxy_last_error();
        SignalStorm storm;
        for (long tid : thread_ids())
            if (before.count(tid) == 0)
                storm.targets.push_back(tid);
        ASSERT_GE(storm.targets.size(), (size_t)WORKERS);
        const long taken_before = g_signals_taken.load();
        storm.begin();

        if (!tls) {
            // The kept-alive relay, opened under the storm and used throughout it.
            int client = connect_loopback(port);
            ASSERT_NE(client, -1);
            ASSERT_TRUE(send_text(client, "GET /raw HTTP/1.1\r\nHost: h\r\n\r\n"));
            int upstream = accept_timeout(raw_listener, 5000);
            ASSERT_NE(upstream, -1);
            set_socket_timeout(client, 10000);
            set_socket_timeout(upstream, 10000);
            EXPECT_NE(recv_until(upstream, "\r\n\r\n").find("\r\n\r\n"), std::string::npos);
            for (bool zero_copy : {true, false}) {
                splice_set_enabled(zero_copy);
                EXPECT_TRUE(exchange_pattern(client, upstream, BULK_BYTES, 1)) << "upload, zero copy " << zero_copy;
                EXPECT_TRUE(exchange_pattern(upstream, client, BULK_BYTES, 2)) << "download, zero copy " << zero_copy;
                std::string pattern_error = pattern_response_error(
                    http_exchange(port, pattern_request(BULK_BYTES, 3)), BULK_BYTES, 3);
                EXPECT_EQ(pattern_error, "") << "zero copy " << zero_copy;
            }
            int broken = 0;
            for (int i = 0; i < ROUND_TRIPS; i++) {
                if (!exchange_pattern(client, upstream, 700, (uint32_t)i) ||
                    !exchange_pattern(upstream, client, 900, (uint32_t)i))
                    broken++;
            }
            EXPECT_EQ(broken, 0) << "round trips that lost or changed bytes";
            close(client);
            close(upstream);
        } else {
            for (uint32_t seed = 0; seed < 4; seed++) {
                HttpAnswer answer = http_get_once(port, true, "/pattern/" + std::to_string(BULK_BYTES) + "/" + std::to_string(seed));
                EXPECT_EQ(answer.status, 200) << "download " << seed;
                EXPECT_TRUE(answer.body == pattern_body(BULK_BYTES, seed)) << "download " << seed;
            }
        }
        storm.end();
        EXPECT_GT(g_signals_taken.load() - taken_before, 1000) << "the workers were hardly interrupted";
        EXPECT_TRUE(wait_status_number("active_connections", 0, 5000));
        proxy_stop();
        splice_set_enabled(true);
    }
    close(raw_listener);
    sigaction(SIGUSR1, &previous, nullptr);
}
