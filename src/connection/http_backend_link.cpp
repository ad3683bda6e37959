// One kept backend connection per per-request session, checked before each reuse.
#include "connection/http_backend_link.h"

#include <poll.h>
#include <unistd.h>

#include "connection/backend.h"

void backend_link_init(BackendLink *link, SessionEntry *session)
{
    link->route = nullptr;
    link->fd = -1;
    link->reused = false;
    link->session = session;
}

void backend_link_close(BackendLink *link)
{
    if (link->fd == -1)
        return;
    // Untracked before the close, so a stop never shuts down a reused descriptor number.
    session_untrack_backend(link->session);
    close(link->fd);
    link->fd = -1;
    link->route = nullptr;
}

// An idle connection that has become readable was closed by the backend (end of stream or a
// reset) or carries bytes nobody asked for; either way it cannot take a request.
static bool idle_connection_usable(int fd)
{
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 0;
}

int backend_link_open(BackendLink *link, Route *route)
{
    if (link->fd != -1 && link->route == route && idle_connection_usable(link->fd)) {
        link->reused = true;
        return link->fd;
    }
    backend_link_close(link);
    int fd = backend_connect(route);
    if (fd == -1)
        return -1;
    session_track_backend(link->session, fd);
    link->fd = fd;
    link->route = route;
    link->reused = false;
    return fd;
}

void backend_link_release(BackendLink *link, bool reusable)
{
    if (!reusable)
        backend_link_close(link);
}

int backend_link_hand_over(BackendLink *link)
{
    int fd = link->fd;
    link->fd = -1;
    link->route = nullptr;
    return fd;
}
