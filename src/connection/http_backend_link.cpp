// One kept backend connection per per-request session, checked before each reuse.
#include "connection/http_backend_link.h"

#include <poll.h>
#include <unistd.h>

#include "connection/backend.h"
#include "connection/http_backend_pool.h"
#include "core/socket_io.h"

void backend_link_init(BackendLink *link, SessionEntry *session)
{
    link->route = nullptr;
    link->fd = -1;
    link->reused = false;
    link->reusable = false;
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

// Takes the connection as the session's own for route.
static int adopt(BackendLink *link, Route *route, int fd, bool reused)
{
    session_track_backend(link->session, fd);
    link->fd = fd;
    link->route = route;
    link->reused = reused;
    link->reusable = false;
    return fd;
}

int backend_link_open(BackendLink *link, Route *route, bool check)
{
    if (link->fd != -1 && link->route == route && link->reusable && (!check || idle_connection_usable(link->fd))) {
        link->reused = true;
        link->reusable = false;
        return link->fd;
    }
    backend_link_finish(link);
    int fd = backend_pool_take(route);
    if (fd != -1)
        return adopt(link, route, fd, true);
    return backend_link_open_new(link, route);
}

int backend_link_open_new(BackendLink *link, Route *route)
{
    backend_link_close(link);
    int fd = backend_connect(route);
    if (fd == -1)
        return -1;
    // A response that does not begin in time ends the exchange (the exchange tells a pause in
    // a body from a late start); pooled connections keep the setting.
    if (g.response_timeout_ms > 0)
        set_receive_timeout(fd, g.response_timeout_ms);
    return adopt(link, route, fd, false);
}

void backend_link_release(BackendLink *link, bool reusable)
{
    if (!reusable)
        backend_link_close(link);
    else
        link->reusable = true;
}

void backend_link_finish(BackendLink *link)
{
    if (link->fd == -1 || !link->reusable || !idle_connection_usable(link->fd)) {
        backend_link_close(link);
        return;
    }
    session_untrack_backend(link->session);
    backend_pool_give(link->route, link->fd);
    link->fd = -1;
    link->route = nullptr;
    link->reusable = false;
}

int backend_link_hand_over(BackendLink *link)
{
    int fd = link->fd;
    link->fd = -1;
    link->route = nullptr;
    return fd;
}
