// Two-way relay: the connection thread copies client to backend, a relay thread copies backend
// to client, until either direction ends.
#include "connection/relay.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connection/session_thread.h"
#include "core/proxy_state.h"
#include "core/socket_io.h"

// What the relay thread needs; lives in the connection thread's frame until it has joined.
struct RelayLink {
    ClientStream *stream;
    int backend_fd;
    AtomicI32 *backend_done;     // set by the relay thread when its direction ends
};

// Entry of the relay thread: backend to client.
static void *backend_to_client(void *arg)
{
    RelayLink *link = (RelayLink *)arg;
    char buf[RELAY_CHUNK_SIZE];
    size_t chunk = client_write_size(link->stream, sizeof buf);
    for (;;) {
        ssize_t n = recv(link->backend_fd, buf, chunk, 0);
        if (n <= 0 || !client_write_all(link->stream, buf, (size_t)n))
            break;
    }
    atomic_store_i32(link->backend_done, 1);
    shutdown(link->backend_fd, SHUT_RDWR);
    // The connection thread may sit in a read from a client that waits for the end of a
    // response delimited by the close; ending its read lets the session close promptly.
    client_stop_reading(link->stream);
    return nullptr;
}

void relay_run(ClientStream *stream, int backend_fd)
{
    AtomicI32 backend_done = {0};
    RelayLink link = {stream, backend_fd, &backend_done};
    pthread_t relay_thread;
    if (!session_thread_start(&relay_thread, backend_to_client, &link)) {
        session_untrack_backend(stream->session);
        close(backend_fd);
        return;
    }
    char buf[RELAY_CHUNK_SIZE];
    while (!atomic_load_i32(&backend_done) && !atomic_load_i32(&g.stopping)) {
        long n = client_read(stream, buf, sizeof buf);
        if (n == CLIENT_END)
            break;
        if (n == CLIENT_RETRY) {
            client_wait_retry(stream);
            continue;
        }
        if (!send_all(backend_fd, buf, (size_t)n))
            break;
    }
    // A relay thread whose direction ended first shuts the socket down itself before it returns.
    if (!atomic_load_i32(&backend_done))
        shutdown(backend_fd, SHUT_RDWR);
    pthread_join(relay_thread, nullptr);
    // Untracked before the close, so a stop never shuts down a reused descriptor number.
    session_untrack_backend(stream->session);
    close(backend_fd);
}
