// The accept thread of the main port: one connection thread per client, a parked one when
// there is one (see thread_pool.h).
#include "listen/listener.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/net_address.h"
#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "session/connection_thread.h"
#include "transport/settings_snapshot.h"
#include "transport/splice_relay.h"
#include "transport/thread_pool.h"


// Counts the client and registers it before its thread exists, so that the stop's drain and
// its sweep see every session that has been handed off. The total is counted here too, in the
// order of the accepts: a session handed to a new thread may start after a later one that a
// parked thread took, and the report must not miss it meanwhile.
// The session takes the snapshot with it and releases it at its end.
static void hand_off(int client_fd, const sockaddr_storage *peer, long long accepted_ms, Settings *settings)
{
    connection_counted();
    AcceptedConnection *conn = (AcceptedConnection *)calloc(1, sizeof *conn);
    if (conn == nullptr) {
        connection_not_served();
        settings_release(settings);
        close(client_fd);
        return;
    }
    conn->settings = settings;
    conn->fd = client_fd;
    conn->accepted_ms = accepted_ms;
    client_address_init(&conn->client, client_fd, peer);

    session_register(&conn->session, client_fd);
    if (!thread_pool_run(connection_handler, conn, nullptr)) {
        session_unregister(&conn->session);
        connection_not_served();
        settings_release(settings);
        close(client_fd);
        free(conn);
    }
}

void *accept_loop(void *)
{
    // Pool threads inherit this thread's signal mask, so every thread that serves a client has it.
    splice_block_sigpipe();
    for (;;) {
        sockaddr_storage peer;
        int client_fd = accept_client(&g.listen_fd, &peer);
        if (client_fd == -1)
            break;
        long long accepted_ms = monotonic_ms();
        Settings *settings = accept_admit(client_fd);
        if (settings == nullptr)
            continue;
        // TCP_NODELAY comes with the socket: accepted sockets inherit it from the listener.
        hand_off(client_fd, &peer, accepted_ms, settings);
    }
    return nullptr;
}
