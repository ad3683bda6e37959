// The accept loop through proxy_start: a thread per client, socket options, failing accepts retried without spinning.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_proxy.h"
#include "support/clock.h"
#include "support/counts.h"
#include "support/files.h"
#include "support/net.h"
#include "support/proxy_fixture.h"
#include "support/report.h"

namespace {

int local_port(int fd)
{
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    getsockname(fd, (sockaddr *)&address, &length);
    return ntohs(address.sin_port);
}

// The descriptor of this process whose TCP connection runs from local_port to peer_port, or -1.
// The proxy runs inside the test process, so its sockets can be looked at directly.
int find_connection(int local, int peer)
{
    for (int fd = 0; fd < 4096; fd++) {
        sockaddr_in mine = {}, theirs = {};
        socklen_t length = sizeof mine;
        if (getsockname(fd, (sockaddr *)&mine, &length) != 0 || mine.sin_family != AF_INET)
            continue;
        length = sizeof theirs;
        if (getpeername(fd, (sockaddr *)&theirs, &length) != 0)
            continue;
        if (ntohs(mine.sin_port) == local && ntohs(theirs.sin_port) == peer)
            return fd;
    }
    return -1;
}

int no_delay(int fd)
{
    int on = -1;
    socklen_t length = sizeof on;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length);
    return on;
}

double process_cpu_ms(void)
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// Waits until a thread of this process is blocked in accept (or accept4), and so holds the
// descriptor slot that the kernel reserves on entry. The accept thread is the only one here that
// accepts; a fixed sleep cannot tell that it is back in accept on a loaded machine.
bool wait_blocked_in_accept(int timeout_ms)
{
    const long ACCEPT_SYSCALL = 43, ACCEPT4_SYSCALL = 288;
    long long until = now_ms() + timeout_ms;
    do {
        DIR *dir = opendir("/proc/self/task");
        bool blocked = false;
        while (dir != nullptr && !blocked) {
            dirent *entry = readdir(dir);
            if (entry == nullptr)
                break;
            if (entry->d_name[0] == '.')
                continue;
            std::string call = read_file(std::string("/proc/self/task/") + entry->d_name + "/syscall");
            long number = call.empty() || call[0] < '0' || call[0] > '9' ? -1 : strtol(call.c_str(), nullptr, 10);
            blocked = number == ACCEPT_SYSCALL || number == ACCEPT4_SYSCALL;
        }
        if (dir != nullptr)
            closedir(dir);
        if (blocked)
            return true;
        usleep(2000);
    } while (now_ms() < until);
    return false;
}

class AcceptLoop : public ProxyRunTest {};

// A client that never sends holds only its own thread: all the others are answered meanwhile.
TEST_F(AcceptLoop, EveryClientIsServedOnItsOwnThread)
{
    start({{"", "/only", 1, ""}});
    int idle = connect_loopback(port);
    ASSERT_NE(idle, -1);
    ASSERT_TRUE(wait_status_number("active_connections", 1, 3000));
    std::vector<int> clients;
    for (int i = 0; i < 30; i++) {
        int fd = connect_loopback(port);
        ASSERT_NE(fd, -1);
        set_socket_timeout(fd, 3000);
        ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        clients.push_back(fd);
    }
    for (int fd : clients) {
        std::string got;
        ASSERT_TRUE(recv_to_close(fd, &got));
        EXPECT_EQ(got, NO_ROUTE_RESPONSE);
        close(fd);
    }
    ASSERT_TRUE(wait_status_number("total_connections", 31, 3000));
    ASSERT_TRUE(wait_status_number("active_connections", 1, 3000));
    close(idle);
    EXPECT_TRUE(wait_status_number("active_connections", 0, 3000));
}

TEST_F(AcceptLoop, AcceptedAndBackendSocketsHaveNoDelay)
{
    int backend_port = 0;
    int listener = listen_loopback(4, &backend_port);
    ASSERT_NE(listener, -1);
    start({{"", "/", backend_port, ""}});
    int client = connect_loopback(port);
    ASSERT_NE(client, -1);
    ASSERT_TRUE(send_text(client, "GET / HTTP/1.1\r\n\r\n"));
    int backend = accept_timeout(listener, 5000);
    ASSERT_NE(backend, -1);
    // The client's address as the accept loop took it.
    EXPECT_EQ(recv_until(backend, "\r\n\r\n"),
              "GET / HTTP/1.1\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: -\r\n\r\n");

    int accepted = find_connection(port, local_port(client));
    ASSERT_NE(accepted, -1) << "the proxy's side of the client connection was not found";
    EXPECT_EQ(no_delay(accepted), 1);
    sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    ASSERT_EQ(getpeername(backend, (sockaddr *)&peer, &length), 0);
    int outgoing = find_connection(ntohs(peer.sin_port), backend_port);
    ASSERT_NE(outgoing, -1) << "the proxy's backend socket was not found";
    EXPECT_EQ(no_delay(outgoing), 1);

    close(client);
    close(backend);
    close(listener);
}

// A burst of clients that arrive together meets the connection limit client by client, however
// many of them one wake-up of the accepting side takes: exactly the limit is served, every client
// past it gets the 503 and the close, and each counts once.
TEST_F(AcceptLoop, ABurstPastTheConnectionLimitIsAdmittedClientByClient)
{
    const int LIMIT = 6, BURST = 30;   // within the default backlog of 32
    port = start_on_free_port([](int free) {
        std::string config = routes_config(free, {{"", "/only", 1, ""}});
        return config.insert(1, "\"max_connections\":" + std::to_string(LIMIT) + ",");
    });
    ASSERT_NE(port, -1) << proxy_last_error();
    std::vector<int> clients;
    for (int i = 0; i < BURST; i++) {
        int fd = connect_loopback(port);
        ASSERT_NE(fd, -1);
        set_socket_timeout(fd, 3000);
        clients.push_back(fd);
    }
    ASSERT_TRUE(wait_status_number("total_connections", BURST, 5000));
    ASSERT_TRUE(wait_status_number("active_connections", LIMIT, 3000));
    // Every client asks: the admitted ones get their answer, the refused ones had theirs.
    int refused = 0, served = 0;
    for (int fd : clients) {
        EXPECT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
        std::string got;
        EXPECT_TRUE(recv_to_close(fd, &got));
        refused += got == TOO_MANY_RESPONSE;
        served += got == NO_ROUTE_RESPONSE;
    }
    EXPECT_EQ(refused, BURST - LIMIT);
    EXPECT_EQ(served, LIMIT);
    for (int fd : clients)
        close(fd);
    EXPECT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(status_number(proxy_runtime_status(), "total_connections"), BURST);
}

// The port is the run's alone, whatever another program's socket asks for: beside a running
// proxy no bind of it succeeds, and a proxy started while another program listens there with
// SO_REUSEPORT fails with the message that says so.
TEST_F(AcceptLoop, NoOtherProgramSharesThePort)
{
    start({{"", "/only", 1, ""}});
    struct Options {
        const char *name;
        int reuse_address;
        int reuse_port;
    };
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    for (const Options &o : {Options{"no option", 0, 0}, Options{"SO_REUSEADDR", 1, 0}, Options{"SO_REUSEPORT", 0, 1},
                             Options{"both", 1, 1}}) {
        SCOPED_TRACE(o.name);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(fd, -1);
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &o.reuse_address, sizeof o.reuse_address), 0);
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &o.reuse_port, sizeof o.reuse_port), 0);
        EXPECT_EQ(bind(fd, (const sockaddr *)&address, sizeof address), -1);
        EXPECT_EQ(errno, EADDRINUSE);
        close(fd);
    }
    proxy_stop();

    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(holder, -1);
    int on = 1;
    ASSERT_EQ(setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    ASSERT_EQ(setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    ASSERT_EQ(bind(holder, (const sockaddr *)&address, sizeof address), 0) << strerror(errno);
    ASSERT_EQ(listen(holder, 4), 0);
    EXPECT_EQ(proxy_start(routes_config(port, {{"", "/only", 1, ""}}).c_str()), -1);
    EXPECT_EQ(std::string(proxy_last_error()), "bind port " + std::to_string(port) + " failed (in use?)");
    close(holder);
}

// With no descriptor to spare every accept fails. The loop pauses between attempts instead of
// spinning, serves the waiting client once descriptors are free again, and ends at stop also
// while its accepts keep failing.
//
// An accept that is already blocked when the limit drops holds the descriptor slot it reserved
// on entry and takes one more client; an idle "absorber" client uses that slot up each time.
TEST_F(AcceptLoop, FailingAcceptsAreRetriedWithoutSpinning)
{
    if (engine_workers() > 0)
        GTEST_SKIP() << "watches the accept thread of the threads engine; the loops' pause is tested with them";
    start({{"", "/only", 1, ""}});
    ASSERT_TRUE(wait_blocked_in_accept(5000)) << "the accept thread never blocked in accept";
    int absorber = socket(AF_INET, SOCK_STREAM, 0);
    int second_absorber = socket(AF_INET, SOCK_STREAM, 0);
    int waiting = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(absorber, -1);
    ASSERT_NE(second_absorber, -1);
    ASSERT_NE(waiting, -1);
    set_socket_timeout(waiting, 3000);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;

    lowered.rlim_cur = (rlim_t)lowest_free_fd();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ASSERT_EQ(connect(absorber, (sockaddr *)&address, sizeof address), 0);
    bool absorbed = wait_status_number("total_connections", 1, 3000);
    // The kernel completes the handshake; only the proxy's accept cannot take the connection.
    EXPECT_EQ(connect(waiting, (sockaddr *)&address, sizeof address), 0);
    EXPECT_TRUE(send_text(waiting, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    double cpu_before = process_cpu_ms();
    usleep(500000);
    double cpu_used = process_cpu_ms() - cpu_before;
    pollfd answer = {waiting, POLLIN, 0};
    int answered = poll(&answer, 1, 0);
    long total = status_number(proxy_runtime_status(), "total_connections");
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(absorbed) << "the blocked accept did not take the first client";
    EXPECT_LT(cpu_used, 250.0) << "the accept loop spins on its failures";
    EXPECT_EQ(answered, 0);
    EXPECT_EQ(total, 1);
    std::string got;
    EXPECT_TRUE(recv_to_close(waiting, &got));
    EXPECT_EQ(got, NO_ROUTE_RESPONSE);
    close(waiting);
    ASSERT_TRUE(wait_status_number("total_connections", 2, 3000));
    close(absorber);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    // The waiting client's session may have begun before its accept thread is back in accept.
    ASSERT_TRUE(wait_blocked_in_accept(5000)) << "the accept thread never blocked in accept again";

    // Created before the limit drops, and started by a plain flag: a sanitizer runtime checking
    // a new thread or a virtual call may itself need a descriptor.
    std::atomic<bool> go(false);
    std::thread stopper([&go] {
        while (!go.load())
            usleep(1000);
        proxy_stop();
    });
    lowered.rlim_cur = (rlim_t)lowest_free_fd();
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(connect(second_absorber, (sockaddr *)&address, sizeof address), 0);
    absorbed = wait_status_number("total_connections", 3, 3000);
    usleep(100000);
    long long started = now_ms();
    go.store(true);
    usleep(300000);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(absorbed);
    // The accept thread is gone although its accepts kept failing; the absorber's session remains.
    EXPECT_TRUE(wait_process_counts(fds_before + 2, threads_before + 2, 1000))
        << "threads " << thread_count() << " (before " << threads_before << ")";
    close(second_absorber);
    stopper.join();
    EXPECT_LT(now_ms() - started, 1500);
    EXPECT_EQ(proxy_status(), 0);
    EXPECT_EQ(status_number(proxy_runtime_status(), "total_connections"), 3);
}

}  // namespace
