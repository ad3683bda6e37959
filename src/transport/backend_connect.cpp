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

// After a connect that did not complete at once: true when the connection is established within
// the time limit.
static bool connect_completes(int fd)
{
    if (errno != EINPROGRESS || wait_for(fd, POLLOUT, BACKEND_CONNECT_TIMEOUT_MS) <= 0)
        return false;
    int pending = 0;
    socklen_t pending_length = sizeof pending;
    (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_length);
    return pending == 0;
}

int backend_connect_address(const char *ip, int port)
{
    // A text of neither family fails here rather than being tried as some other address.
    NetAddress address;
    if (!net_address_parse(ip, port, &address))
        return -1;

    // Non-blocking from its creation, so that the connect can be given its time limit.
    int fd = socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return -1;
    if (connect(fd, (const sockaddr *)&address.storage, address.length) != 0 && !connect_completes(fd)) {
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

int backend_connect(const Route *route)
{
    return backend_connect_address(route->target_ip, route->target_port);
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
