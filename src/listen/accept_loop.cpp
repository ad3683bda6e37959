// The accept thread of the main port: one detached connection thread per client.
#include "listen/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connection/client_session.h"
#include "connection/session_thread.h"
#include "core/proxy_state.h"

// Counts the client and registers it before its thread exists, so that the stop's drain and
// its sweep see every session that has been handed off.
static void hand_off(int client_fd, const sockaddr_in *peer)
{
    AcceptedConnection *conn = (AcceptedConnection *)calloc(1, sizeof *conn);
    if (conn == nullptr) {
        close(client_fd);
        return;
    }
    conn->fd = client_fd;
    snprintf(conn->peer_ip, sizeof conn->peer_ip, "%s", inet_ntoa(peer->sin_addr));

    atomic_add_i64(&g.active_connections, 1);
    session_register(&conn->session, client_fd);
    pthread_t thread;
    if (!session_thread_start(&thread, connection_handler, conn)) {
        session_unregister(&conn->session);
        atomic_add_i64(&g.active_connections, -1);
        close(client_fd);
        free(conn);
        return;
    }
    pthread_detach(thread);
}

void *accept_loop(void *)
{
    while (!atomic_load_i32(&g.stopping)) {
        sockaddr_in peer;
        socklen_t peer_length = sizeof peer;
        int client_fd = accept(atomic_load_i32(&g.listen_fd), (sockaddr *)&peer, &peer_length);
        if (client_fd == -1) {
            if (atomic_load_i32(&g.stopping))
                break;
            usleep(ACCEPT_RETRY_PAUSE_US);
            continue;
        }
        int on = 1;
        (void)setsockopt(client_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        hand_off(client_fd, &peer);
    }
    return nullptr;
}
