// The accept thread of the main port: one connection thread per client, a parked one when
// there is one (see thread_pool.h).
#include "listen/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "session/connection_thread.h"
#include "transport/thread_pool.h"
#include "core/proxy_state.h"
#include "core/socket_io.h"

// Request bytes of a refused client read before its close; a head's first packet fits.
constexpr size_t RECV_DISCARD_SIZE = 2048;

static const char TOO_MANY_RESPONSE[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
    "too many connections\n";

// A client beyond max_connections, closed at once on the accept thread, which must never block
// on it: a plain one is told why in one send that cannot wait, a TLS one just sees the close.
// It counts as accepted, never as active.
static void refuse(int client_fd)
{
    atomic_add_i64(&g.total_connections, 1);
    if (!g.tls_enabled) {
        (void)send(client_fd, TOO_MANY_RESPONSE, sizeof TOO_MANY_RESPONSE - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        // Unread request bytes would turn the close into a reset that can overtake the answer.
        char discard[RECV_DISCARD_SIZE];
        (void)recv(client_fd, discard, sizeof discard, MSG_DONTWAIT);
    }
    close(client_fd);
}

static bool at_connection_limit(void)
{
    return g.max_connections > 0 && atomic_load_i64(&g.active_connections) >= g.max_connections;
}

// Counts the client and registers it before its thread exists, so that the stop's drain and
// its sweep see every session that has been handed off. The total is counted here too, in the
// order of the accepts: a session handed to a new thread may start after a later one that a
// parked thread took, and the report must not miss it meanwhile.
static void hand_off(int client_fd, const sockaddr_in *peer, long long accepted_ms)
{
    AcceptedConnection *conn = (AcceptedConnection *)calloc(1, sizeof *conn);
    if (conn == nullptr) {
        close(client_fd);
        return;
    }
    conn->fd = client_fd;
    conn->accepted_ms = accepted_ms;
    snprintf(conn->peer_ip, sizeof conn->peer_ip, "%s", inet_ntoa(peer->sin_addr));

    atomic_add_i64(&g.active_connections, 1);
    atomic_add_i64(&g.total_connections, 1);
    session_register(&conn->session, client_fd);
    if (!thread_pool_run(connection_handler, conn, nullptr)) {
        session_unregister(&conn->session);
        atomic_add_i64(&g.total_connections, -1);
        atomic_add_i64(&g.active_connections, -1);
        close(client_fd);
        free(conn);
    }
}

void *accept_loop(void *)
{
    // Pool threads inherit this thread's signal mask. The relay's splice calls cannot ask for
    // MSG_NOSIGNAL, so SIGPIPE stays blocked in every thread that serves a client.
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
    for (;;) {
        sockaddr_in peer;
        int client_fd = accept_client(&g.listen_fd, &peer);
        if (client_fd == -1)
            break;
        long long accepted_ms = monotonic_ms();
        if (at_connection_limit()) {
            refuse(client_fd);
            continue;
        }
        // TCP_NODELAY comes with the socket: accepted sockets inherit it from the listener.
        hand_off(client_fd, &peer, accepted_ms);
    }
    return nullptr;
}
