// A host process that runs out of descriptors: its accept loop keeps failing for a second without
// spinning, serves the waiting client once descriptors are closed, and still stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "support/clock.h"
#include "support/configs.h"
#include "support/net.h"
#include "support/pattern_backend.h"
#include "support/report.h"

namespace {

// A generous share of one core for a second of failing accepts: a loop that retried at once would
// use all of it, twenty retries a second use next to nothing.
constexpr double CPU_LIMIT_MS = 200.0;
constexpr int FAILING_MS = 1000;
constexpr int ANSWER_TIMEOUT_MS = 15000;

// The host process, driven through a pipe to its standard input and one from its standard output.
struct Host {
    pid_t pid = -1;
    int commands = -1;
    int answers = -1;
};

bool host_start(Host *host, const std::string &config)
{
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        return false;
    host->pid = fork();
    if (host->pid == 0) {
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        // Nothing else of this process reaches the host: its descriptor count is its own.
        close_range(3, ~0U, 0);
        execl(QUORVEL_EMFILE_HOST, QUORVEL_EMFILE_HOST, config.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    host->commands = to_child[1];
    host->answers = from_child[0];
    return host->pid > 0;
}

// One answer line, or "" when none comes within ANSWER_TIMEOUT_MS.
std::string host_answer(Host *host)
{
    std::string line;
    long long deadline = now_ms() + ANSWER_TIMEOUT_MS;
    char c;
    while (now_ms() < deadline) {
        pollfd entry = {host->answers, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0)
            continue;
        if (read(host->answers, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        line.push_back(c);
    }
    return std::string();
}

std::string host_ask(Host *host, const std::string &command)
{
    std::string text = command + "\n";
    if (write(host->commands, text.data(), text.size()) != (ssize_t)text.size())
        return std::string();
    return host_answer(host);
}

double host_cpu_ms(Host *host)
{
    std::string answer = host_ask(host, "cpu");
    return answer.rfind("cpu ", 0) == 0 ? strtod(answer.c_str() + 4, nullptr) : -1.0;
}

long host_status_number(Host *host, const std::string &key)
{
    return status_number(host_ask(host, "status"), key);
}

// Polls the host's report until key reads want; false after timeout_ms.
bool host_wait_status(Host *host, const std::string &key, long want, int timeout_ms)
{
    for (long long deadline = now_ms() + timeout_ms; now_ms() < deadline; usleep(20000))
        if (host_status_number(host, key) == want)
            return true;
    return false;
}

// Closes the pipes, which ends the host; its exit status, or -1 when it had to be killed.
int host_finish(Host *host)
{
    close(host->commands);
    close(host->answers);
    for (int waited = 0; waited < 10000; waited += 10) {
        int status = 0;
        if (waitpid(host->pid, &status, WNOHANG) == host->pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    kill(host->pid, SIGKILL);
    waitpid(host->pid, nullptr, 0);
    return -1;
}

class AcceptEmfile : public ::testing::Test {
protected:
    static PatternBackend backend;
    static void SetUpTestSuite() { ASSERT_TRUE(pattern_backend_start(&backend)); }
    static void TearDownTestSuite() { pattern_backend_stop(&backend); }
};

PatternBackend AcceptEmfile::backend;

// The accept thread's accept that is blocked when the descriptors run out has reserved its slot
// and still takes one client (the absorber); only the accepts after it fail. The engine's loops
// block in epoll, not in accept, so with them the absorber waits in the queue like the others.
TEST_F(AcceptEmfile, FailingAcceptsDoNotSpinAndServingResumes)
{
    const int blocked_accept_takes = engine_workers() > 0 ? 0 : 1;
    int port = free_port();
    Host host;
    ASSERT_TRUE(host_start(&host, routes_config(port, {{"", "/pattern/", backend.port, ""}})));
    ASSERT_EQ(host_answer(&host), "started");
    EXPECT_EQ(pattern_response_error(http_exchange(port, pattern_request(2000, 1)), 2000, 1), "");
    ASSERT_TRUE(host_wait_status(&host, "active_connections", 0, 5000));
    usleep(100000);

    std::string filled = host_ask(&host, "fill");
    ASSERT_EQ(filled.rfind("filled ", 0), 0u) << filled;
    int absorber = connect_loopback(port);
    ASSERT_NE(absorber, -1);
    EXPECT_TRUE(host_wait_status(&host, "total_connections", 1 + blocked_accept_takes, 3000))
        << "the blocked accept took no client";

    // The kernel completes the handshake; the proxy cannot accept the connection.
    int waiting = connect_loopback(port);
    ASSERT_NE(waiting, -1);
    ASSERT_TRUE(send_text(waiting, pattern_request(30000, 2)));
    double cpu_before = host_cpu_ms(&host);
    usleep(FAILING_MS * 1000);
    double cpu_used = host_cpu_ms(&host) - cpu_before;
    EXPECT_GE(cpu_before, 0.0);
    EXPECT_LT(cpu_used, CPU_LIMIT_MS) << "the accept loop spins on its failures";
    std::cout << "CPU time over " << FAILING_MS << " ms of failing accepts: " << cpu_used << " ms\n";
    pollfd answer = {waiting, POLLIN, 0};
    EXPECT_EQ(poll(&answer, 1, 0), 0) << "a client was served without a descriptor";
    EXPECT_EQ(host_status_number(&host, "total_connections"), 1 + blocked_accept_takes);

    // A client socket and a backend socket are enough to serve again.
    EXPECT_EQ(host_ask(&host, "free 8"), "freed 8");
    std::string response;
    EXPECT_TRUE(recv_to_close(waiting, &response));
    EXPECT_EQ(pattern_response_error(response, 30000, 2), "");
    close(waiting);
    EXPECT_TRUE(host_wait_status(&host, "total_connections", 3, 3000));
    // The session closes the client before it counts itself out.
    EXPECT_TRUE(host_wait_status(&host, "active_connections", 1, 3000));

    // Out of descriptors again, with a client left in the queue: the stop still returns, within
    // its drain of about 5 s for the absorbers' sessions.
    ASSERT_EQ(host_ask(&host, "fill").rfind("filled ", 0), 0u);
    int second_absorber = connect_loopback(port);
    ASSERT_NE(second_absorber, -1);
    EXPECT_TRUE(host_wait_status(&host, "total_connections", 3 + blocked_accept_takes, 3000));
    int queued = connect_loopback(port);
    ASSERT_NE(queued, -1);
    std::string stopped = host_ask(&host, "stop");
    ASSERT_EQ(stopped.rfind("stopped ", 0), 0u) << "proxy_stop did not return: '" << stopped << "'";
    EXPECT_LT(atol(stopped.c_str() + 8), 8000);
    EXPECT_EQ(host_status_number(&host, "running"), 0);
    EXPECT_EQ(host_status_number(&host, "active_connections"), 0);
    for (int fd : {absorber, second_absorber, queued}) {
        std::string rest;
        EXPECT_TRUE(recv_to_close(fd, &rest)) << "a connection of the stopped host is still open";
        close(fd);
    }
    EXPECT_EQ(host_finish(&host), 0);
}

}  // namespace
