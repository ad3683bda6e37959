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
#include "http/request_id.h"

// close() leaves errno alone when it succeeds, but a failure path must not count on that.
static void close_keeping_errno(int fd)
{
    int error = errno;
    close(fd);
    errno = error;
}

int connect_error(int fd)
{
    int pending = 0;
    socklen_t pending_length = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_length) != 0)
        return errno;
    return pending;
}

int backend_connect_begin(const char *ip, int port, bool *pending)
{
    // A text of neither family fails here rather than being tried as some other address.
    NetAddress address;
    if (!net_address_parse(ip, port, &address)) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return -1;
    *pending = false;
    if (connect(fd, (const sockaddr *)&address.storage, address.length) != 0) {
        if (errno != EINPROGRESS) {
            close_keeping_errno(fd);
            return -1;
        }
        *pending = true;
    }
    return fd;
}

bool backend_connect_finish(int fd)
{
    if (connect_error(fd) != 0)
        return false;
    set_no_delay(fd);
    return true;
}

int backend_connect_start(const Target *target)
{
    bool pending = false;
    return backend_connect_begin(target->ip, target->port, &pending);
}

static int connect_within(const char *ip, int port, int timeout_ms)
{
    // Non-blocking from its creation, so that the connect can be given its time limit.
    bool pending = false;
    int fd = backend_connect_begin(ip, port, &pending);
    if (fd == -1)
        return -1;
    if (pending) {
        int error = wait_for(fd, POLLOUT, timeout_ms) <= 0 ? ETIMEDOUT : connect_error(fd);
        if (error != 0) {
            close(fd);
            errno = error;
            return -1;
        }
    }
    // A new socket has no file status flag but O_NONBLOCK: clearing them all makes it blocking.
    if (fcntl(fd, F_SETFL, 0) == -1) {
        close_keeping_errno(fd);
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

long long backend_connect_deadline(const TargetTries *tries, long long now_ms)
{
    long long limit = now_ms + BACKEND_CONNECT_TIMEOUT_MS;
    return limit < tries->end_ms ? limit : tries->end_ms;
}

int backend_connect_chosen(Route *route, int32_t index, TargetTries *tries)
{
    long long now = monotonic_ms();
    long long left = backend_connect_deadline(tries, now) - now;
    int fd = left > 0 ? backend_connect(&route->targets[index], (int)left) : -1;
    if (fd != -1)
        return fd;
    target_connect_failed(route, index, tries, monotonic_ms(), left > 0 ? errno : ETIMEDOUT);
    return -1;
}

int backend_connect_next(Route *route, const char *client_ip, TargetTries *tries, int32_t *index)
{
    for (;;) {
        int32_t chosen = target_next(route, client_ip, tries, monotonic_ms());
        if (chosen == -1)
            return -1;
        int fd = backend_connect_chosen(route, chosen, tries);
        if (fd != -1) {
            *index = chosen;
            return fd;
        }
    }
}

int forward_request(int backend_fd, const RequestHead *head, const char *peer_ip, const char *request_id)
{
    char forwarded[FORWARD_HEAD_SIZE];
    size_t length = forward_head_build(head, peer_ip, g.tls_enabled != 0, forwarded);
    if (request_id != nullptr)
        length = request_id_apply(forwarded, length, sizeof forwarded, request_id);
    if (length == 0 || !send_all(backend_fd, forwarded, length))
        return -1;
    const char *rest = nullptr;
    size_t rest_length = forward_head_rest(head, &rest);
    // A failure here shows at the relay's first send to the backend.
    if (rest_length > 0)
        (void)send_all(backend_fd, rest, rest_length);
    return 0;
}
