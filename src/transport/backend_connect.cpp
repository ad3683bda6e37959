// Backend connection with a bounded connect wait, and the sending of the forwarded head.
#include "transport/backend_connect.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/net_address.h"
#include "core/socket_io.h"
#include "http/forward_head.h"

int connect_error(int fd)
{
    int pending = 0;
    socklen_t pending_length = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_length) != 0)
        return errno;
    return pending;
}

// After a connect has begun: true when the connection is established within the time limit.
static bool connect_completes(int fd, int timeout_ms)
{
    if (wait_for(fd, POLLOUT, timeout_ms) <= 0)
        return false;
    return connect_error(fd) == 0;
}

static int connect_start(const char *ip, int port)
{
    // A text of neither family fails here rather than being tried as some other address.
    NetAddress address;
    if (!net_address_parse(ip, port, &address))
        return -1;
    int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return -1;
    if (connect(fd, (const sockaddr *)&address.storage, address.length) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

int backend_connect_start(const Target *target)
{
    return connect_start(target->ip, target->port);
}

static int connect_within(const char *ip, int port, int timeout_ms)
{
    // Non-blocking from its creation, so that the connect can be given its time limit.
    int fd = connect_start(ip, port);
    if (fd == -1)
        return -1;
    if (!connect_completes(fd, timeout_ms)) {
        close(fd);
        return -1;
    }
    // A new socket has no file status flag but O_NONBLOCK: clearing them all makes it blocking.
    if (fcntl(fd, F_SETFL, 0) == -1) {
        close(fd);
        return -1;
    }
    set_no_delay(fd);
    return fd;
}

int backend_connect_address(const char *ip, int port)
{
    return connect_within(ip, port, BACKEND_CONNECT_TIMEOUT_MS);
}

int backend_connect(const Target *target, int timeout_ms)
{
    return connect_within(target->ip, target->port, timeout_ms);
}

int backend_connect_chosen(Route *route, int32_t index, TargetTries *tries)
{
    long long left = tries->end_ms - monotonic_ms();
    int fd = left > 0 ? backend_connect(&route->targets[index], (int)(left < BACKEND_CONNECT_TIMEOUT_MS ? left : BACKEND_CONNECT_TIMEOUT_MS)) : -1;
    if (fd != -1)
        return fd;
    target_release(route, index);
    target_count_error(route, index);
    target_failed(route, index, monotonic_ms());
    tries->tried |= 1U << index;
    return -1;
}

int backend_connect_next(Route *route, const char *client_ip, TargetTries *tries, int32_t *index)
{
    for (;;) {
        long long now = monotonic_ms();
        int32_t chosen = now < tries->end_ms ? target_choose(route, client_ip, tries->tried, now) : -1;
        if (chosen == -1)
            return -1;
        int fd = backend_connect_chosen(route, chosen, tries);
        if (fd != -1) {
            *index = chosen;
            return fd;
        }
    }
}

int forward_request(int backend_fd, const RequestHead *head, const char *peer_ip)
{
    char forwarded[FORWARD_HEAD_SIZE];
    size_t length = forward_head_build(head, peer_ip, g.tls_enabled != 0, forwarded);
    if (!send_all(backend_fd, forwarded, length))
        return -1;
    size_t body_start = head->head_end + 4;
    // A failure here shows at the relay's first send to the backend.
    if (head->received > body_start)
        (void)send_all(backend_fd, head->buf + body_start, head->received - body_start);
    return 0;
}
