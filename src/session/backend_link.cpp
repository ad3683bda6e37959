// The backend connection of a per-request session, between the target pools and the exchange.
#include "session/backend_link.h"

#include <unistd.h>

#include "transport/backend_connect.h"
#include "transport/backend_pool.h"
#include "transport/proxy_send.h"
#include "core/socket_io.h"

void backend_link_init(BackendLink *link, SessionEntry *session)
{
    link->route = nullptr;
    link->target_index = -1;
    link->fd = -1;
    link->reused = false;
    link->session = session;
}

// The link holds no connection and no target any more.
static void link_detach(BackendLink *link)
{
    if (link->route != nullptr)
        target_release(link->route, link->target_index);
    link->fd = -1;
    link->route = nullptr;
    link->target_index = -1;
}

void backend_link_close(BackendLink *link)
{
    if (link->fd == -1)
        return;
    // Untracked before the close, so a stop never shuts down a reused descriptor number.
    if (link->session != nullptr)
        session_untrack_backend(link->session);
    close(link->fd);
    link_detach(link);
}

int backend_link_attach(BackendLink *link, Route *route, int32_t target_index, int fd, bool reused)
{
    if (link->session != nullptr)
        session_track_backend(link->session, fd);
    link->fd = fd;
    link->route = route;
    link->target_index = target_index;
    link->reused = reused;
    return fd;
}

void backend_link_count_hit(Route *route, int32_t target_index, TargetTries *tries)
{
    if (tries->counted != target_index) {
        target_count_hit(route, target_index);
        tries->counted = target_index;
    }
}

int backend_link_open(BackendLink *link, Route *route, const ClientAddress *client, TargetTries *tries,
                      int32_t response_timeout_ms)
{
    backend_link_close(link);
    const char *client_ip = client->text;
    int32_t target_index = target_next(route, client_ip, tries, monotonic_ms());
    if (target_index == -1)
        return -1;
    int fd = tries->may_reuse ? backend_pool_take(&route->targets[target_index]) : -1;
    bool reused = fd != -1;
    if (!reused) {
        fd = backend_connect_chosen(route, target_index, tries);
        if (fd == -1)
            fd = backend_connect_next(route, client_ip, tries, &target_index);
        if (fd == -1)
            return -1;
        // The header names this client: such a connection is never pooled (backend_pool.h).
        if (!proxy_send_header(fd, &route->targets[target_index], client)) {
            close(fd);
            target_try_failed(route, target_index, tries, monotonic_ms());
            return -1;
        }
        // A response that does not begin in time ends the exchange (the exchange tells a pause
        // in a body from a late start); pooled connections keep the setting.
        if (response_timeout_ms > 0)
            set_receive_timeout(fd, response_timeout_ms);
    }
    backend_link_count_hit(route, target_index, tries);
    return backend_link_attach(link, route, target_index, fd, reused);
}

void backend_link_fail(BackendLink *link, TargetTries *tries)
{
    if (link->fd == -1)
        return;
    if (link->reused) {
        tries->may_reuse = false;
    } else {
        target_count_error(link->route, link->target_index);
        target_failed(link->route, link->target_index, monotonic_ms());
        tries->tried |= 1U << link->target_index;
    }
    backend_link_close(link);
}

void backend_link_answered(BackendLink *link)
{
    target_answered(link->route, link->target_index);
}

void backend_link_release(BackendLink *link, bool reusable)
{
    if (!reusable || link->fd == -1) {
        backend_link_close(link);
        return;
    }
    // Untracked before another session can take it, so a stop never shuts down a pooled one
    // through this session.
    if (link->session != nullptr)
        session_untrack_backend(link->session);
    backend_pool_give(&link->route->targets[link->target_index], link->fd);
    link_detach(link);
}

int backend_link_hand_over(BackendLink *link)
{
    int fd = link->fd;
    link_detach(link);
    return fd;
}
