// The stop signals and the reload signal, blocked in every thread and taken with
// sigwaitinfo/sigtimedwait.
#include "host/signals.h"

#include <errno.h>
#include <signal.h>
#include <time.h>

static sigset_t stop_signals(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // The access log's reopen, after a rotation renamed the file.
    sigaddset(&set, SIGUSR1);
    return set;
}

void signals_take_over(void)
{
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // POSIX leaves open whether a signal that is ignored is discarded even while blocked (Linux
    // keeps it pending); with the default action sigtimedwait sees it everywhere.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGUSR1, SIG_DFL);
    // A client of the admin endpoint that hangs up must not end the program.
    signal(SIGPIPE, SIG_IGN);
}

int signals_wait(int timeout_ms)
{
    const sigset_t set = stop_signals();
    for (;;) {
        int got;
        if (timeout_ms < 0) {
            got = sigwaitinfo(&set, nullptr);
        } else {
            const struct timespec limit = {timeout_ms / 1000, (long)(timeout_ms % 1000) * 1000000L};
            got = sigtimedwait(&set, nullptr, &limit);
        }
        if (got > 0)
            return got;
        if (errno == EAGAIN)
            return 0;
        // EINTR: another signal's handler ran (none of ours); wait again.
    }
}
