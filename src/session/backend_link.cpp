// The backend connection of a per-request session, between its route's pool and the exchange.
#include "session/backend_link.h"

#include <unistd.h>

#include "transport/backend_connect.h"
#include "transport/backend_pool.h"
#include "core/socket_io.h"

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

static int link_attach(BackendLink *link, Route *route, int fd, bool reused)
{
    session_track_backend(link->session, fd);
    link->fd = fd;
    link->route = route;
    link->reused = reused;
    return fd;
}

int backend_link_open_new(BackendLink *link, Route *route, int32_t response_timeout_ms)
{
    backend_link_close(link);
    int fd = backend_connect(route);
    if (fd == -1)
        return -1;
    // A response that does not begin in time ends the exchange (the exchange tells a pause in
    // a body from a late start); pooled connections keep the setting.
    if (response_timeout_ms > 0)
        set_receive_timeout(fd, response_timeout_ms);
    return link_attach(link, route, fd, false);
}

int backend_link_open(BackendLink *link, Route *route, int32_t response_timeout_ms)
{
    backend_link_close(link);
    int fd = backend_pool_take(route);
    if (fd == -1)
        return backend_link_open_new(link, route, response_timeout_ms);
    return link_attach(link, route, fd, true);
}

void backend_link_release(BackendLink *link, bool reusable)
{
    if (!reusable || link->fd == -1) {
        backend_link_close(link);
        return;
    }
    // Untracked before another session can take it, so a stop never shuts down a pooled one
    // through this session.
    session_untrack_backend(link->session);
    backend_pool_give(link->route, link->fd);
    link->fd = -1;
    link->route = nullptr;
}

int backend_link_hand_over(BackendLink *link)
{
    int fd = link->fd;
    link->fd = -1;
    link->route = nullptr;
    return fd;
}
