// Socket helpers: complete sends that cannot raise SIGPIPE, and a poll-based readiness wait that
// works for any descriptor number.
#include "core/socket_io.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

bool send_all(int fd, const void *buf, size_t len)
{
    const char *p = (const char *)buf;
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

void set_no_delay(int fd)
{
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void set_cork(int fd, bool on)
{
    int value = on ? 1 : 0;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

long long monotonic_ms(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int wait_for(int fd, short events, int timeout_ms)
{
    long long deadline = timeout_ms < 0 ? 0 : monotonic_ms() + timeout_ms;
    for (;;) {
        pollfd entry = {fd, events, 0};
        int remaining = timeout_ms;
        if (timeout_ms >= 0) {
            long long left = deadline - monotonic_ms();
            remaining = left > 0 ? (int)left : 0;
        }
        int ready = poll(&entry, 1, remaining);
        if (ready >= 0)
            return ready;
        if (errno != EINTR)
            return -1;
    }
}

void set_receive_timeout(int fd, int timeout_ms)
{
    timeval limit = {timeout_ms / 1000, (suseconds_t)(timeout_ms % 1000) * 1000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}
