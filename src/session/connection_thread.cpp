// The connection thread: sets up the client stream, runs the session in its mode and tears
// everything down.
#include "session/connection_thread.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/proxy_state.h"
#include "session/per_request.h"
#include "session/tunnel.h"
#include "transport/client_stream.h"
#include "transport/proxy_receive.h"
#include "transport/settings_snapshot.h"
#include "transport/tls_context.h"

// handle_connection_inner is the request path of a session: the per-request mode when its
// snapshot says so, else the tunnel mode.
static void handle_connection_inner(ClientStream *stream, const ClientAddress *client, Settings *settings)
{
    if (settings->per_request)
        per_request_serve(stream, client, settings);
    else
        tunnel_serve(stream, client, settings);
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
    stream.read_deadline = deadline_after(conn->accepted_ms, conn->settings->header_timeout_ms);
    // Behind a balancer its header comes first, within the same limit, and names the client.
    if (conn->settings->proxy_protocol &&
        !proxy_receive(conn->fd, stream.read_deadline, conn->settings, &conn->client)) {
        client_stream_close(&stream);
        return;
    }
    // The handshake runs with the accept's TLS context to its end, whatever a reload does.
    if (!stream.is_tls || client_stream_start_tls(&stream, &conn->settings->tls->config))
        handle_connection_inner(&stream, &conn->client, conn->settings);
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
    settings_release(conn->settings);
    free(conn);
    // Last, since a stop that sees the count reach zero may release what the session used.
    connection_ended();
    return nullptr;
}
