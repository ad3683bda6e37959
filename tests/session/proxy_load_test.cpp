// The proxy under load and faults: a thousand clients at once, clients and backends that reset at
// every stage of a session, and a stop while transfers are running.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/proxy_state.h"
#include "quorvel_proxy.h"
#include "support/clock.h"
#include "support/configs.h"
#include "support/counts.h"
#include "support/net.h"
#include "support/pattern_backend.h"
#include "support/proxy_fixture.h"
#include "support/report.h"

namespace {

// One pattern backend serves the whole suite; each test starts its own proxy.
class ProxyLoad : public ProxyRunTest {
protected:
    static PatternBackend backend;

    static void SetUpTestSuite()
    {
        ASSERT_TRUE(pattern_backend_start(&backend));
        start_runtime_threads();
    }
    static void TearDownTestSuite() { pattern_backend_stop(&backend); }
};

PatternBackend ProxyLoad::backend;

// ---- a thousand clients at once ----

constexpr int CLIENTS = 1000;
constexpr int CLIENT_THREADS = 8;
// Client, accepted, backend and backend-accepted socket for every client, plus room for the rest.
constexpr int DESCRIPTORS_PER_CLIENT = 4;
constexpr int DESCRIPTOR_SLACK = 256;
// Connects made before the accept thread has taken the earlier ones; well inside its backlog.
constexpr int ACCEPT_QUEUE_AHEAD = 16;

struct LoadClient {
    int fd = -1;
    size_t size = 0;
    uint32_t seed = 0;
    std::string got;
    bool closed = false;
};

// Sends every request of clients[first, last), then reads all their responses as they come, each
// until the proxy closes it, so that no client waits behind another.
void exchange_all(std::vector<LoadClient> *clients, size_t first, size_t last, long long deadline)
{
    for (size_t i = first; i < last; i++) {
        LoadClient &c = (*clients)[i];
        if (!send_text(c.fd, pattern_request(c.size, c.seed)))
            c.closed = true;
    }
    char buf[65536];
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<size_t> owner;
        for (size_t i = first; i < last; i++) {
            if (!(*clients)[i].closed) {
                waiting.push_back({(*clients)[i].fd, POLLIN, 0});
                owner.push_back(i);
            }
        }
        if (waiting.empty() || now_ms() > deadline)
            return;
        if (poll(waiting.data(), waiting.size(), 200) <= 0)
            continue;
        for (size_t k = 0; k < waiting.size(); k++) {
            if (waiting[k].revents == 0)
                continue;
            LoadClient &c = (*clients)[owner[k]];
            ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                c.got.append(buf, (size_t)n);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                c.closed = true;
        }
    }
}

TEST_F(ProxyLoad, ThousandClientsAtOnceEachGetTheirOwnBody)
{
    raise_fd_limit();
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = (rlim_t)fds_before + (rlim_t)CLIENTS * DESCRIPTORS_PER_CLIENT + DESCRIPTOR_SLACK;
    if (limit.rlim_cur < needed)
        GTEST_SKIP() << "needs " << needed << " descriptors, the hard limit allows " << limit.rlim_max;
    start({{"", "/pattern/", backend.port, ""}});
    const long answered_before = backend.answered.load();

    // Sizes from 100 bytes to 20 KB, all different, many of them longer than one relay chunk.
    std::vector<LoadClient> clients(CLIENTS);
    for (int i = 0; i < CLIENTS; i++) {
        clients[i].size = 100 + (size_t)i * 7919 % 20000;
        clients[i].seed = (uint32_t)i * 2654435761u + 1;
    }
    // First every client connects and stays, so that a thousand sessions are open at once. The
    // connects are paced by the accept thread: with its backlog of 32 a burst would overflow the
    // queue and wait for the kernel's SYN retransmits, seconds each.
    for (int i = 0; i < CLIENTS; i++) {
        while (i - atomic_load_i64(&g.total_connections) >= ACCEPT_QUEUE_AHEAD)
            usleep(200);
        clients[i].fd = connect_loopback(port);
        if (clients[i].fd == -1) {
            ADD_FAILURE() << "client " << i << " could not connect";
            for (int k = 0; k < i; k++)
                close(clients[k].fd);
            return;
        }
    }
    EXPECT_TRUE(wait_status_number("active_connections", CLIENTS, 60000))
        << "open sessions: " << status_number(status_report(), "active_connections");

    long long deadline = now_ms() + 120000;
    std::vector<std::thread> threads;
    for (int t = 0; t < CLIENT_THREADS; t++) {
        size_t first = (size_t)CLIENTS * t / CLIENT_THREADS, last = (size_t)CLIENTS * (t + 1) / CLIENT_THREADS;
        threads.emplace_back(exchange_all, &clients, first, last, deadline);
    }
    for (std::thread &thread : threads)
        thread.join();

    int wrong = 0;
    for (int i = 0; i < CLIENTS; i++) {
        std::string error = clients[i].closed ? pattern_response_error(clients[i].got, clients[i].size, clients[i].seed)
                                              : "still open at the deadline";
        if (!error.empty() && ++wrong <= 5)
            ADD_FAILURE() << "client " << i << ": " << error;
        close(clients[i].fd);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(wait_status_number("active_connections", 0, 10000));
    std::string text = status_report();
    EXPECT_EQ(status_number(text, "total_connections"), CLIENTS);
    EXPECT_EQ(route_status_number(text, 0, "hits"), CLIENTS);
    EXPECT_EQ(route_status_number(text, 0, "errors"), 0);
    EXPECT_EQ(backend.answered.load() - answered_before, CLIENTS);
}

// ---- resets at every stage ----

enum class ResetAt { BeforeHead, MidHead, MidUpload, MidDownload, BackendMidResponse };

struct ResetCase {
    const char *name;
    ResetAt stage;
    long backend_hits;   // per round, on the route to the raw backend
};

void PrintTo(const ResetCase &c, std::ostream *os)
{
    *os << c.name;
}

class ResetFault : public ProxyLoad, public ::testing::WithParamInterface<ResetCase> {};

const std::string UPLOAD_HEAD = "POST /raw HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n";
const std::string DOWNLOAD_HEAD = "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n";

// Runs one faulty session against the raw backend listener. Every socket it opens is closed again.
void run_reset_stage(ResetAt stage, int port, int raw_listener)
{
    int client = connect_loopback(port);
    ASSERT_NE(client, -1);
    ASSERT_TRUE(wait_status_number("active_connections", 1, 3000));
    if (stage == ResetAt::BeforeHead) {
        close_with_reset(client);
        return;
    }
    if (stage == ResetAt::MidHead) {
        ASSERT_TRUE(send_text(client, "GET /raw HTTP/1.1\r\nHost: h\r\nX-Half"));
        close_with_reset(client);
        return;
    }
    const std::string chunk(1 << 15, 'u');
    ASSERT_TRUE(send_text(client, stage == ResetAt::MidUpload ? UPLOAD_HEAD + chunk + chunk
                                                              : std::string("GET /raw HTTP/1.1\r\nHost: h\r\n\r\n")));
    int backend = accept_timeout(raw_listener, 5000);
    ASSERT_NE(backend, -1);
    set_socket_timeout(backend, 5000);
    std::string head = recv_until(backend, "\r\n\r\n");
    ASSERT_NE(head.find("\r\n\r\n"), std::string::npos);
    std::string rest;
    switch (stage) {
    case ResetAt::MidUpload:
        // The relay has started: at least half of the body sent is through.
        head += recv_bytes(backend, chunk.size() - std::min(chunk.size(), head.size() - head.find("\r\n\r\n") - 4));
        EXPECT_GE(head.size(), UPLOAD_HEAD.size() + chunk.size());
        close_with_reset(client);
        EXPECT_TRUE(recv_to_close(backend, &rest)) << "the backend connection outlived the client";
        break;
    case ResetAt::MidDownload:
        ASSERT_TRUE(send_text(backend, DOWNLOAD_HEAD + chunk + chunk));
        EXPECT_EQ(recv_bytes(client, DOWNLOAD_HEAD.size() + chunk.size()).size(), DOWNLOAD_HEAD.size() + chunk.size());
        close_with_reset(client);
        EXPECT_TRUE(recv_to_close(backend, &rest)) << "the backend connection outlived the client";
        EXPECT_EQ(rest, "");
        break;
    default: {
        const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(10000, 'p');
        ASSERT_TRUE(send_text(backend, part));
        EXPECT_EQ(recv_bytes(client, part.size()), part);
        close_with_reset(backend);
        backend = -1;
        EXPECT_TRUE(recv_to_close(client, &rest)) << "the client connection outlived the backend";
        EXPECT_EQ(rest, "");
        close(client);
        return;
    }
    }
    close(backend);
}

TEST_P(ResetFault, OthersAreServedAndNothingIsLeftBehind)
{
    const ResetCase &c = GetParam();
    int raw_port = 0;
    int raw_listener = listen_loopback(8, &raw_port);
    ASSERT_NE(raw_listener, -1);
    start({{"", "/raw", raw_port, ""}, {"", "/pattern/", backend.port, ""}});
    // The running proxy's own descriptors and threads: its listener and its accept thread.
    const int fds_running = open_fd_count();
    const int threads_running = thread_count();
    const int rounds = 3;
    for (int round = 0; round < rounds; round++) {
        run_reset_stage(c.stage, port, raw_listener);
        if (HasFatalFailure())
            return;
        std::string answer = http_exchange(port, pattern_request(3000 + round, (uint32_t)round));
        EXPECT_EQ(pattern_response_error(answer, 3000 + round, (uint32_t)round), "") << "round " << round;
        ASSERT_TRUE(wait_status_number("active_connections", 0, 5000)) << "round " << round;
        // While the proxy still runs: a stop would end a stuck session and hide it.
        retire_parked_session_threads();
        EXPECT_TRUE(wait_process_counts(fds_running, threads_running, 3000))
            << "round " << round << ": descriptors " << open_fd_count() << " (running " << fds_running
            << "), threads " << thread_count() << " (running " << threads_running << "); open: " << open_fd_list();
    }
    std::string text = status_report();
    EXPECT_EQ(status_number(text, "total_connections"), 2 * rounds);
    EXPECT_EQ(route_status_number(text, 0, "hits"), c.backend_hits * rounds);
    EXPECT_EQ(route_status_number(text, 0, "errors"), 0);
    EXPECT_EQ(route_status_number(text, 1, "hits"), rounds);
    EXPECT_EQ(route_status_number(text, 1, "errors"), 0);
    close(raw_listener);
}

INSTANTIATE_TEST_SUITE_P(Stages, ResetFault,
                         ::testing::Values(ResetCase{"ClientBeforeHead", ResetAt::BeforeHead, 0},
                                           ResetCase{"ClientMidHead", ResetAt::MidHead, 0},
                                           ResetCase{"ClientMidUpload", ResetAt::MidUpload, 1},
                                           ResetCase{"ClientMidDownload", ResetAt::MidDownload, 1},
                                           ResetCase{"BackendMidResponse", ResetAt::BackendMidResponse, 1}),
                         [](const ::testing::TestParamInfo<ResetCase> &info) { return std::string(info.param.name); });

// ---- stop under load ----

constexpr int STREAMS = 8;         // of each kind: downloads, uploads, idle clients
constexpr int REQUEST_LOOPS = 2;   // threads making one short request after another
constexpr useconds_t STREAM_PAUSE_US = 20000;

// Reads every download and checks each byte against its pattern, until each one is closed.
// Returns the number still open at the deadline; *least gets the smallest count received.
int read_downloads(const std::vector<int> &fds, const std::vector<uint32_t> &seeds, std::atomic<size_t> *least,
                   std::atomic<int> *corrupt, const std::atomic<long long> *stop_began, long long deadline)
{
    std::vector<size_t> offset(fds.size(), 0);
    std::vector<std::string> head(fds.size());
    std::vector<bool> open(fds.size(), true);
    int still_open = (int)fds.size();
    char buf[16384];
    while (still_open > 0 && now_ms() < deadline) {
        std::vector<pollfd> waiting;
        for (size_t i = 0; i < fds.size(); i++)
            waiting.push_back({open[i] ? fds[i] : -1, POLLIN, 0});
        if (poll(waiting.data(), waiting.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); i++) {
            if (waiting[i].revents == 0)
                continue;
            ssize_t n = recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                open[i] = false;
                still_open--;
                continue;
            }
            size_t at = 0;
            if (head[i].find("\r\n\r\n") == std::string::npos) {
                head[i].append(buf, (size_t)n);
                size_t end = head[i].find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                at = (size_t)n - (head[i].size() - end - 4);
            }
            for (; at < (size_t)n; at++)
                if (buf[at] != pattern_byte(seeds[i], offset[i]++ % ENDLESS_PERIOD))
                    (*corrupt)++;
        }
        size_t smallest = SIZE_MAX;
        for (size_t count : offset)
            smallest = std::min(smallest, count);
        least->store(smallest);
        // A steady pace rather than full speed, which would keep the backend's one thread busy;
        // once the stop has begun, what is buffered is drained at once.
        if (stop_began->load() == 0)
            usleep(STREAM_PAUSE_US);
    }
    return still_open;
}

// Keeps sending body bytes on every upload until each one fails. Returns the number still open at
// the deadline; *least gets the smallest count sent.
int feed_uploads(const std::vector<int> &fds, std::atomic<size_t> *least, long long deadline)
{
    std::vector<size_t> sent(fds.size(), 0);
    std::vector<bool> open(fds.size(), true);
    int still_open = (int)fds.size();
    const std::string chunk(16384, 'u');
    while (still_open > 0 && now_ms() < deadline) {
        std::vector<pollfd> waiting;
        for (size_t i = 0; i < fds.size(); i++)
            waiting.push_back({open[i] ? fds[i] : -1, POLLOUT, 0});
        if (poll(waiting.data(), waiting.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); i++) {
            if (waiting[i].revents == 0)
                continue;
            ssize_t n = send(fds[i], chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] += (size_t)n;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                open[i] = false;
                still_open--;
            }
        }
        size_t smallest = SIZE_MAX;
        for (size_t count : sent)
            smallest = std::min(smallest, count);
        least->store(smallest);
        usleep(STREAM_PAUSE_US);
    }
    return still_open;
}

// Downloads, uploads and idle clients outlive the drain while short requests keep arriving. The
// stop returns within its bound, every connection of the stopped run is closed, the requests that
// keep coming afterwards do no harm, and a new run serves.
TEST_F(ProxyLoad, StopUnderLoadReturnsAndClosesWhatOutlivesIt)
{
    start({{"", "/", backend.port, ""}});
    std::vector<int> downloads, uploads, idle;
    std::vector<uint32_t> seeds;
    for (int i = 0; i < STREAMS; i++) {
        int down = connect_loopback(port), up = connect_loopback(port), quiet = connect_loopback(port);
        ASSERT_NE(down, -1);
        ASSERT_NE(up, -1);
        ASSERT_NE(quiet, -1);
        seeds.push_back(7000 + (uint32_t)i);
        ASSERT_TRUE(send_text(down, "GET /endless/" + std::to_string(seeds.back()) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
        ASSERT_TRUE(send_text(up, "POST /sink HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000000\r\n\r\n"));
        ASSERT_TRUE(send_text(quiet, "GET / HTTP/1.1\r\nHost:"));
        downloads.push_back(down);
        uploads.push_back(up);
        idle.push_back(quiet);
    }

    std::atomic<long long> stop_began(0);
    std::atomic<bool> requests_end(false);
    std::atomic<long> served(0), failed_before_stop(0);
    std::mutex first_failure_lock;
    std::string first_failure;
    std::vector<std::thread> requesters;
    for (int t = 0; t < REQUEST_LOOPS; t++) {
        requesters.emplace_back([&, t] {
            for (uint32_t i = 0; !requests_end.load(); i++) {
                size_t size = 1000 + i % 30000;
                std::string answer = http_exchange(port, pattern_request(size, i * 2 + t));
                std::string error = pattern_response_error(answer, size, i * 2 + t);
                if (error.empty()) {
                    served++;
                } else if (stop_began.load() == 0 && failed_before_stop++ == 0) {
                    std::lock_guard<std::mutex> lock(first_failure_lock);
                    first_failure = error;
                }
                if (stop_began.load() != 0)
                    usleep(20000);
            }
        });
    }
    long long deadline = now_ms() + 60000;
    std::atomic<size_t> least_read(0), least_sent(0);
    std::atomic<int> corrupt(0);
    std::future<int> downloads_open =
        std::async(std::launch::async, read_downloads, downloads, seeds, &least_read, &corrupt, &stop_began, deadline);
    std::future<int> uploads_open = std::async(std::launch::async, feed_uploads, uploads, &least_sent, deadline);

    // Every kind of session is under way before the stop.
    bool loaded = false;
    for (long long until = now_ms() + 20000; !loaded && now_ms() < until; usleep(10000))
        loaded = least_read.load() >= 65536 && least_sent.load() >= 65536 && served.load() >= 10;
    EXPECT_TRUE(loaded) << "read " << least_read.load() << ", sent " << least_sent.load() << ", served "
                        << served.load();
    EXPECT_GE(status_number(status_report(), "active_connections"), 3 * STREAMS);

    stop_began.store(now_ms());
    std::future<int> stopped = std::async(std::launch::async, proxy_stop);
    bool returned = stopped.wait_for(std::chrono::seconds(9)) == std::future_status::ready;
    long long took = now_ms() - stop_began.load();
    if (!returned) {
        for (std::vector<int> *group : {&downloads, &uploads, &idle})
            for (int fd : *group)
                shutdown(fd, SHUT_RDWR);
    }
    stopped.wait();
    EXPECT_TRUE(returned) << "proxy_stop did not return under load";
    EXPECT_LE(took, 8000);
    std::cout << "proxy_stop returned after " << took << " ms\n";
    EXPECT_EQ(status_number(status_report(), "active_connections"), 0);

    // What outlived the stop is closed: downloads end, uploads fail, idle clients see the close.
    long long closing = now_ms() + 10000;
    downloads_open.wait_for(std::chrono::milliseconds(std::max(0LL, closing - now_ms())));
    uploads_open.wait_for(std::chrono::milliseconds(std::max(0LL, closing - now_ms())));
    EXPECT_EQ(downloads_open.get(), 0) << "downloads of the stopped run still open";
    EXPECT_EQ(uploads_open.get(), 0) << "uploads of the stopped run still open";
    EXPECT_EQ(corrupt.load(), 0) << "download bytes differ from their pattern";
    for (int fd : idle) {
        set_socket_timeout(fd, 3000);
        std::string rest;
        EXPECT_TRUE(recv_to_close(fd, &rest)) << "an idle client of the stopped run is still connected";
    }
    std::cout << "stopped run closed after " << now_ms() - stop_began.load() << " ms\n";
    // Requests keep coming for a moment after the stop; nobody answers them and nothing breaks.
    usleep(200000);
    requests_end.store(true);
    for (std::thread &thread : requesters)
        thread.join();
    EXPECT_EQ(failed_before_stop.load(), 0) << "first: " << first_failure;
    for (std::vector<int> *group : {&downloads, &uploads, &idle})
        for (int fd : *group)
            close(fd);

    ASSERT_EQ(proxy_start(routes_config(port, {{"", "/", backend.port, ""}}).c_str()), 0) << proxy_last_error();
    std::string answer = http_exchange(port, pattern_request(5000, 99));
    EXPECT_EQ(pattern_response_error(answer, 5000, 99), "");
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(status_number(status_report(), "total_connections"), 1);
}

}  // namespace
