// The tunnel mode: head, route, backend and relay, in that order; after the first head the
// connection is a raw byte stream both ways.
#include "session/tunnel.h"

#include <unistd.h>

#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "http/fixed_answers.h"
#include "http/route_select.h"
#include "session/error_answer.h"
#include "transport/backend_connect.h"
#include "transport/proxy_send.h"
#include "transport/relay.h"
#include "transport/request_head_read.h"

TunnelRoute tunnel_route(Settings *settings, RequestHead *head, Route **route, TargetTries *tries)
{
    if (!request_head_parse(head))
        return TUNNEL_BROKEN;
    *route = route_select(settings, route_path(head->path), head->host_name);
    if (*route == nullptr)
        return TUNNEL_NO_ROUTE;
    target_tries_begin(tries, monotonic_ms());
    return TUNNEL_ROUTED;
}

void tunnel_connected(Route *route, int32_t target)
{
    target_count_hit(route, target);
}

void tunnel_serve(ClientStream *stream, const ClientAddress *client, Settings *settings)
{
    RequestHead head;
    if (!request_head_read(stream, &head))
        return;
    // The head is in: from here on the client sets the pace, as long-lived streams need.
    stream->read_deadline = DEADLINE_NONE;
    Route *route = nullptr;
    TargetTries tries;
    TunnelRoute routed = tunnel_route(settings, &head, &route, &tries);
    if (routed == TUNNEL_BROKEN)
        return;
    if (routed == TUNNEL_NO_ROUTE) {
        final_answer_write(stream, NO_ROUTE_RESPONSE, NO_ROUTE_RESPONSE_LENGTH);
        return;
    }
    int32_t target = -1;
    int backend_fd = backend_connect_next(route, client->text, &tries, &target);
    if (backend_fd != -1 && !proxy_send_header(backend_fd, &route->targets[target], client)) {
        close(backend_fd);
        target_try_failed(route, target, &tries, monotonic_ms());
        backend_fd = -1;
    }
    if (backend_fd == -1) {
        final_answer_write(stream, BACKEND_FAILED_RESPONSE, BACKEND_FAILED_RESPONSE_LENGTH);
        return;
    }
    tunnel_connected(route, target);
    session_track_backend(stream->session, backend_fd);
    if (forward_request(backend_fd, &head, client->text) == 0) {
        // The relay judges the target by the backend's first byte, or its close before one.
        const RelayTarget health = {route, target};
        relay_run(stream, backend_fd, &health);
    } else {
        session_untrack_backend(stream->session);
        close(backend_fd);
    }
    target_release(route, target);
}
