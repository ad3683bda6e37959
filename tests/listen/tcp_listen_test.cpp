// tcp_listen: the listening socket on all local addresses, its port handling and its failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/proxy_state.h"
#include "listen/listener.h"
#include "support/counts.h"
#include "support/net.h"

namespace {

int bound_port(int fd, uint32_t *address = nullptr)
{
    sockaddr_in local = {};
    socklen_t length = sizeof local;
    if (getsockname(fd, (sockaddr *)&local, &length) != 0)
        return -1;
    if (address != nullptr)
        *address = ntohl(local.sin_addr.s_addr);
    return ntohs(local.sin_port);
}

// A client on 127.0.0.1 gets through to the socket, which is bound to every local address.
void expect_accepts(int listener, int port)
{
    int client = connect_loopback(port);
    ASSERT_NE(client, -1);
    int accepted = accept_timeout(listener, 2000);
    EXPECT_NE(accepted, -1);
    close(accepted);
    close(client);
}

TEST(TcpListen, ListensOnAllAddresses)
{
    int before = open_fd_count();
    int port = free_port();
    int fd = tcp_listen(port);
    ASSERT_GE(fd, 0) << g_err;
    EXPECT_EQ(open_fd_count(), before + 1);
    uint32_t address = 1;
    EXPECT_EQ(bound_port(fd, &address), port);
    EXPECT_EQ(address, (uint32_t)INADDR_ANY);
    expect_accepts(fd, port);
    close(fd);
}

// The socket address carries the low 16 bits of the number: 0 lets the system pick a port.
TEST(TcpListen, PortNumbersOutsideTheRangeUseTheirLow16Bits)
{
    int port = free_port();
    int fd = tcp_listen(port + 65536);
    ASSERT_GE(fd, 0) << g_err;
    EXPECT_EQ(bound_port(fd), port);
    expect_accepts(fd, port);
    close(fd);

    fd = tcp_listen(0);
    ASSERT_GE(fd, 0) << g_err;
    int picked = bound_port(fd);
    EXPECT_GT(picked, 0);
    expect_accepts(fd, picked);
    close(fd);
}

TEST(TcpListen, PortInUseFailsWithItsNumberAndLeavesNothingOpen)
{
    int port = 0;
    int holder = listen_loopback(1, &port);
    ASSERT_NE(holder, -1);
    int before = open_fd_count();
    for (int number : {port, port + 65536}) {
        g_err[0] = '\0';
        EXPECT_EQ(tcp_listen(number), -1);
        EXPECT_EQ(std::string(g_err), "bind port " + std::to_string(number) + " failed (in use?)");
        EXPECT_EQ(open_fd_count(), before);
    }
    close(holder);
}

TEST(TcpListen, NoDescriptorLeftFailsTheSocket)
{
    int port = free_port();
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = (rlim_t)lowest_free_fd();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    g_err[0] = '\0';
    int fd = tcp_listen(port);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(std::string(g_err), "socket() failed: Too many open files");
}

// The listener closes first, so the accepted connection stays in TIME_WAIT on the port.
TEST(TcpListen, RebindsWhileAConnectionSitsInTimeWait)
{
    int port = free_port();
    int fd = tcp_listen(port);
    ASSERT_GE(fd, 0) << g_err;
    int client = connect_loopback(port);
    ASSERT_NE(client, -1);
    int accepted = accept_timeout(fd, 2000);
    ASSERT_NE(accepted, -1);
    close(accepted);
    std::string rest;
    EXPECT_TRUE(recv_to_close(client, &rest));
    close(client);
    close(fd);
    std::string table;
    if (time_wait_count(port) == 0 && time_wait_table_full(&table))
        GTEST_SKIP() << "no connection can enter TIME_WAIT on this machine now: " << table;
    ASSERT_GT(time_wait_count(port), 0) << "no connection in TIME_WAIT";
    fd = tcp_listen(port);
    EXPECT_GE(fd, 0) << g_err;
    close(fd);
}

// Connects without waiting; true when the handshake completes within timeout_ms.
bool connects_within(int port, int timeout_ms, std::vector<int> *sockets)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return false;
    sockets->push_back(fd);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(fd, (const sockaddr *)&address, sizeof address);
    pollfd entry = {fd, POLLOUT, 0};
    if (poll(&entry, 1, timeout_ms) != 1)
        return false;
    int pending = -1;
    socklen_t length = sizeof pending;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
}

struct BacklogCase {
    int configured;  // g.listen_backlog; 0 as before any configuration was loaded
    int queued;      // clients the kernel completes while nobody accepts: the backlog plus one
};

// With nobody accepting, the kernel queues backlog + 1 connected clients and drops the SYN of
// the next one, which then waits for its retransmission.
TEST(TcpListen, QueuesAsManyClientsAsTheBacklogHolds)
{
    const BacklogCase cases[] = {{0, 33}, {1, 2}, {4, 5}, {32, 33}, {100, 101}};
    for (const BacklogCase &c : cases) {
        g.listen_backlog = c.configured;
        int port = free_port();
        int fd = tcp_listen(port);
        g.listen_backlog = 0;
        ASSERT_GE(fd, 0) << g_err;
        std::vector<int> clients;
        int completed = 0;
        while (completed < c.queued && connects_within(port, 1000, &clients))
            completed++;
        EXPECT_EQ(completed, c.queued) << "backlog " << c.configured;
        EXPECT_FALSE(connects_within(port, 200, &clients)) << "backlog " << c.configured << ": one more got in";
        for (int client : clients)
            close(client);
        close(fd);
    }
}

}  // namespace
