// The connection thread: counts the session, sets up the client stream, runs the request path
// and tears everything down.
#include "connection/client_session.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "connection/backend.h"
#include "connection/client_stream.h"
#include "connection/http_exchange.h"
#include "connection/relay.h"
#include "connection/request_head.h"
#include "connection/route_select.h"
#include "core/proxy_state.h"
#include "core/socket_io.h"

// Head, route, backend and relay, in that order; returns when the session is over.
static void handle_connection_inner(ClientStream *stream, const char *peer_ip)
{
    if (g.per_request) {
        per_request_serve(stream, peer_ip);
        return;
    }
    RequestHead head;
    if (!request_head_read(stream, &head))
        return;
    // The head is in: from here on the client sets the pace, as long-lived streams need.
    stream->read_deadline = DEADLINE_NONE;
    if (!request_head_parse(&head))
        return;
    Route *route = route_select(route_path(head.path), head.host_name);
    if (route == nullptr) {
        (void)client_write_all(stream, NO_ROUTE_RESPONSE, NO_ROUTE_RESPONSE_LENGTH);
        return;
    }
    TargetTries tries;
    target_tries_begin(&tries, monotonic_ms());
    int32_t target = -1;
    int backend_fd = backend_connect_next(route, peer_ip, &tries, &target);
    if (backend_fd == -1) {
        (void)client_write_all(stream, BACKEND_FAILED_RESPONSE, BACKEND_FAILED_RESPONSE_LENGTH);
        return;
    }
    target_count_hit(route, target);
    // A tunnel has no answer to wait for: the connect is all that shows the target works.
    target_answered(route, target);
    session_track_backend(stream->session, backend_fd);
    if (forward_request(backend_fd, &head, peer_ip) == 0) {
        relay_run(stream, backend_fd);
    } else {
        session_untrack_backend(stream->session);
        close(backend_fd);
    }
    target_release(route, target);
}

// The session on its stream; read_ahead is the TLS read-ahead buffer, null for a plain session.
static void serve(AcceptedConnection *conn, unsigned char *read_ahead)
{
    ClientStream stream;
    memset(&stream, 0, sizeof stream);
    stream.is_tls = g.tls_enabled;
    stream.fd = conn->fd;
    stream.session = &conn->session;
    stream.read_ahead = read_ahead;
    // What the client owes before its first head is read is bounded from its accept on.
    stream.read_deadline = deadline_after(conn->accepted_ms, g.header_timeout_ms);
    if (!stream.is_tls || client_stream_start_tls(&stream, &g.ssl_config))
        handle_connection_inner(&stream, conn->peer_ip);
    client_stream_close(&stream);
}

// The read-ahead buffer of a TLS session lives in this frame of its own, which a plain session
// never enters, so that it adds no resident stack page to a plain one.
__attribute__((noinline)) static void serve_tls(AcceptedConnection *conn)
{
    unsigned char read_ahead[TLS_READ_AHEAD_SIZE];
    serve(conn, read_ahead);
}

void *connection_handler(void *record)
{
    AcceptedConnection *conn = (AcceptedConnection *)record;
    // Both counters were moved by the accept thread before the session was handed to this thread.

    if (g.tls_enabled)
        serve_tls(conn);
    else
        serve(conn, nullptr);

    session_unregister(&conn->session);
    close(conn->fd);
    free(conn);
    // Last, since a stop that sees the count reach zero may release what the session used.
    atomic_add_i64(&g.active_connections, -1);
    return nullptr;
}
