// The tunnel mode: head, route, backend and relay, in that order; after the first head the
// connection is a raw byte stream both ways. Its log line, at the close, has the first request
// line, the first status the backend sent, and the bytes each way.
#include "session/tunnel.h"

#include <unistd.h>

#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "http/fixed_answers.h"
#include "http/request_id.h"
#include "http/route_select.h"
#include "session/error_answer.h"
#include "transport/backend_connect.h"
#include "transport/proxy_send.h"
#include "transport/relay.h"
#include "transport/request_head_read.h"

TunnelRoute tunnel_route(Settings *settings, RequestHead *head, Route **route, TargetTries *tries, RequestLog *log)
{
    if (log != nullptr)
        request_log_head(log, head->buf, head->head_end + 4);
    if (!request_head_parse(head))
        return TUNNEL_BROKEN;
    *route = route_select(settings, route_path(head->path), head->host_name);
    if (*route == nullptr)
        return TUNNEL_NO_ROUTE;
    if (log != nullptr)
        request_log_route(log, *route);
    target_tries_begin(tries, monotonic_ms());
    return TUNNEL_ROUTED;
}

void tunnel_connected(Route *route, int32_t target_index)
{
    target_count_hit(route, target_index);
}

// The proxy's own answer, which ends the connection.
static void answer_fixed(ClientStream *stream, RequestLog *log, const char *text, size_t length)
{
    request_log_answer(log, text, length);
    final_answer_write(stream, text, length);
}

static void tunnel_run(ClientStream *stream, const ClientAddress *client, Settings *settings, RequestLog *log)
{
    RequestHead head;
    if (!request_head_read(stream, &head))
        return;
    // The head is in: from here on the client sets the pace, as long-lived streams need.
    stream->read_deadline = DEADLINE_NONE;
    Route *route = nullptr;
    TargetTries tries;
    TunnelRoute routed = tunnel_route(settings, &head, &route, &tries, log);
    if (routed == TUNNEL_BROKEN)
        return;
    if (routed == TUNNEL_NO_ROUTE) {
        answer_fixed(stream, log, NO_ROUTE_RESPONSE, NO_ROUTE_RESPONSE_LENGTH);
        return;
    }
    int32_t target_index = -1;
    int backend_fd = backend_connect_next(route, client->text, &tries, &target_index);
    if (backend_fd != -1 && !proxy_send_header(backend_fd, &route->targets[target_index], client)) {
        close(backend_fd);
        target_try_failed(route, target_index, &tries, monotonic_ms());
        backend_fd = -1;
    }
    if (backend_fd == -1) {
        answer_fixed(stream, log, BACKEND_FAILED_RESPONSE, BACKEND_FAILED_RESPONSE_LENGTH);
        return;
    }
    tunnel_connected(route, target_index);
    session_track_backend(stream->session, backend_fd);
    request_log_sent(log, route, target_index);
    const char *request_id = nullptr;
    if (settings->request_id) {
        request_id_choose(head.buf, head.head_end + 4, log->record.request_id);
        request_id = log->record.request_id;
    }
    if (forward_request(backend_fd, &head, client->text, request_id) == 0) {
        RelayFirst first = {0, 0};
        // The relay judges the target by the backend's first byte, or its close before one.
        const RelayTarget health = {route, target_index};
        relay_run(stream, backend_fd, settings->access_log ? &first : nullptr, &health);
        log->record.status = first.status;
        log->answered_ms = first.at_ms;
    } else {
        session_untrack_backend(stream->session);
        close(backend_fd);
    }
    target_release(route, target_index);
}

void tunnel_serve(ClientStream *stream, const ClientAddress *client, Settings *settings)
{
    RequestLog log;
    request_log_reset(&log);
    tunnel_run(stream, client, settings, &log);
    // The connection's bytes each way, the first head and a fixed answer included.
    log.bytes_in = stream->bytes_in;
    log.bytes_out = stream->bytes_out;
    request_log_end(&log, settings, stream, client);
}
