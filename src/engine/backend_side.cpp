// The backend side of a connection on its loop: the connect to a target the tries chose, begun
// without waiting, watched by the loop and bounded by the connection's timer. Both modes
// begin their connects here.
#include <errno.h>

#include "core/socket_io.h"
#include "engine/worker.h"
#include "transport/backend_connect.h"
#include "transport/proxy_send.h"

ConnectStart conn_connect_target(Conn *conn, Route *route, int32_t target_index, TargetTries *tries, long long now)
{
    const Target *chosen = &route->targets[target_index];
    bool pending = false;
    int fd = backend_connect_begin(chosen->ip, chosen->port, &pending);
    int error = errno;
    if (fd != -1) {
        // A connect still under way is neither readable nor writable until its event says it
        // has ended; what a failed socket of an earlier try showed says nothing of this one.
        conn->backend.fd = fd;
        conn->backend.readable = false;
        conn->backend.writable = !pending;
        conn->backend.ended = false;
        if (!worker_watch(conn->worker, &conn->backend)) {
            error = errno;
            conn_side_close(conn, &conn->backend);
            fd = -1;
        }
    }
    // An error of the proxy's own (out of descriptors, say) is no failure of the target.
    if (fd == -1) {
        target_connect_failed(route, target_index, tries, now, error);
        return CONNECT_FAILED;
    }
    return pending ? CONNECT_PENDING : CONNECT_DONE;
}

bool conn_connect_bound(Conn *conn, const TargetTries *tries, long long now)
{
    if (timer_heap_set(&conn->worker->timers, &conn->timer, backend_connect_deadline(tries, now)))
        return true;
    conn_close(conn);
    return false;
}

bool conn_connect_finish(Conn *conn, const Target *target)
{
    return backend_connect_finish(conn->backend.fd) &&
           proxy_send_header(conn->backend.fd, target, &conn->client_address);
}
