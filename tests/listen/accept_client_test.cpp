// Accepting with retry: which failures pause, and accepts interrupted by signals.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/proxy_state.h"
#include "listen/listener.h"
#include "quorvel_proxy.h"
#include "support/net.h"
#include "support/proxy_fixture.h"
#include "support/report.h"

namespace {

TEST(AcceptFailure, OnlyWantOfResourcesOrABrokenSocketPauses)
{
    // The pausing errors would most likely recur at once on a retry. The others concern a single
    // connection, the network or a signal, so the next accept can go ahead immediately.
    const struct {
        int error;
        bool pause;
    } cases[] = {
        {EMFILE, true},        {ENFILE, true},        {ENOBUFS, true},      {ENOMEM, true},
        {EBADF, true},         {EINVAL, true},        {ENOTSOCK, true},     {EINTR, false},
        {ECONNABORTED, false}, {EAGAIN, false},       {EPROTO, false},      {EPERM, false},
        {ENETDOWN, false},     {ENETUNREACH, false},  {EHOSTUNREACH, false}, {EHOSTDOWN, false},
        {ENONET, false},       {ENOPROTOOPT, false},  {EOPNOTSUPP, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(accept_failure_needs_pause(c.error), c.pause) << strerror(c.error);
}

// An empty handler is needed: SIG_IGN would not interrupt accept, and the default action of
// SIGUSR1 ends the process.
void ignore_signal(int) {}

class AcceptInterrupted : public ProxyRunTest {};

// A handler installed without SA_RESTART makes every signal end a blocked accept with EINTR; the
// loop takes the next client as if nothing had happened.
TEST_F(AcceptInterrupted, SignalsToTheAcceptThreadDoNotEndIt)
{
    if (engine_workers() > 0)
        GTEST_SKIP() << "signals the accept thread of the threads engine";
    struct sigaction action = {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    struct sigaction saved;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    // The only route is "/only", so "GET /" matches none and is answered without a backend.
    start({{"", "/only", 1, ""}});
    for (int round = 0; round < 5; round++) {
        for (int i = 0; i < 10; i++) {
            ASSERT_EQ(pthread_kill(g.accept_thread, SIGUSR1), 0);
            // Gives the thread time to return to accept; the same signal sent again while still
            // pending would merge into one.
            usleep(2000);
        }
        EXPECT_EQ(http_exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"), NO_ROUTE_RESPONSE) << "round " << round;
    }
    // The proxy stops before the old action returns, so a late signal cannot meet the default one.
    proxy_stop();
    sigaction(SIGUSR1, &saved, nullptr);
}

}  // namespace
