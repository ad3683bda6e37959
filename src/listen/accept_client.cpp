// Accepting on a listening socket: which failures call for a pause (the rule of every listening
// loop), the refusal beyond max_connections, and the blocking accept with retry of the main port.
#include "listen/listener.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/proxy_state.h"
#include "transport/settings_snapshot.h"

static const char TOO_MANY_RESPONSE[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
    "too many connections\n";

// Unread request bytes would turn the close into a reset that can overtake the answer, so the
// close lingers on the lingering thread.
static void accept_refuse(int client_fd)
{
    atomic_add_i64(&g.total_connections, 1);
    if (!g.tls_enabled)
        (void)send(client_fd, TOO_MANY_RESPONSE, sizeof TOO_MANY_RESPONSE - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    refused_linger_add(client_fd);
}

Settings *accept_admit(int client_fd)
{
    Settings *settings = settings_acquire();
    if (connection_admit(settings->max_connections))
        return settings;
    settings_release(settings);
    accept_refuse(client_fd);
    return nullptr;
}

bool accept_failure_needs_pause(int error)
{
    switch (error) {
    // An interrupted call, or one client's connection that failed before it was taken; Linux
    // also passes errors already pending on the new connection, which are that client's alone.
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPERM:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
        return false;
    // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), and anything that would
    // fail again at once: waiting is the only thing that helps, and it keeps the loop from spinning.
    default:
        return true;
    }
}

int accept_client(const AtomicI32 *listen_fd, sockaddr_storage *peer)
{
    while (!atomic_load_i32(&g.stopping)) {
        socklen_t peer_length = sizeof *peer;
        int fd = accept(atomic_load_i32(listen_fd), (sockaddr *)peer, peer != nullptr ? &peer_length : nullptr);
        if (fd != -1)
            return fd;
        int error = errno;
        if (atomic_load_i32(&g.stopping))
            break;
        if (accept_failure_needs_pause(error))
            usleep(ACCEPT_RETRY_PAUSE_US);
    }
    return -1;
}
