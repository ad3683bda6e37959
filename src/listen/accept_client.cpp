// Accepting on a listening socket: which failures call for a pause (the rule of both listening
// threads), and the blocking accept with retry of the main port.
#include "listen/listener.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/proxy_state.h"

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
