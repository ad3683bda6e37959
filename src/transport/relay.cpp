// Two-way relay: the connection thread copies client to backend, a relay thread copies backend
// to client, until either direction ends. A plain client's bytes move inside the kernel (see
// splice_relay.h); a TLS client's pass through a buffer per direction, as they must be
// encrypted or decrypted. Both paths end the same way at the same events.
#include "transport/relay.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/backend_choice.h"
#include "transport/thread_pool.h"
#include "transport/splice_relay.h"
#include "core/proxy_state.h"
#include "core/socket_io.h"

// What the relay thread needs; lives in the connection thread's frame until it has joined.
struct RelayLink {
    ClientStream *stream;
    int backend_fd;
    RelayFirst *first;           // nullptr: not looked at
    AtomicI32 *backend_done;     // set by the relay thread when its direction ends
    const RelayTarget *health;   // nullptr: no target to judge
    AtomicI32 answered;          // the backend has sent a byte
};

// The backend's first byte puts its target back in good standing at once, as an answer does in
// the per-request mode, however long the tunnel then lasts.
static void note_bytes(RelayLink *link)
{
    if (atomic_load_i32(&link->answered))
        return;
    atomic_store_i32(&link->answered, 1);
    if (link->health != nullptr)
        target_answered(link->health->route, link->health->target_index);
}

// The buffer paths keep their buffer in a frame of its own, which the zero-copy path never
// enters, so that a plain relay's threads leave those stack pages untouched.
__attribute__((noinline)) static void copy_backend_to_client(RelayLink *link)
{
    char buf[RELAY_CHUNK_SIZE];
    size_t chunk = client_write_size(link->stream, sizeof buf);
    for (;;) {
        ssize_t n = recv(link->backend_fd, buf, chunk, 0);
        if (n <= 0)
            return;
        note_bytes(link);
        if (!client_write_all(link->stream, buf, (size_t)n))
            return;
    }
}

// False when splice cannot be used; every byte received so far has been delivered then, so the
// buffer path can go on from there.
static bool splice_backend_to_client(RelayLink *link)
{
    SplicePipe *pipe = splice_thread_pipe();
    if (pipe == nullptr)
        return false;
    for (;;) {
        long n = splice_receive(link->backend_fd, pipe);
        if (n == SPLICE_UNSUPPORTED)
            return false;
        if (n == SPLICE_END)
            return true;
        note_bytes(link);
        if (!splice_send_all(pipe, link->stream->fd, (size_t)n))
            return true;
        link->stream->bytes_out += n;
    }
}

// Entry of the relay thread: backend to client.
static void *backend_to_client(void *arg)
{
    RelayLink *link = (RelayLink *)arg;
    if (link->first != nullptr)
        (void)relay_peek_status(link->backend_fd, false, link->first);
    if (link->stream->is_tls || !splice_backend_to_client(link))
        copy_backend_to_client(link);
    atomic_store_i32(link->backend_done, 1);
    shutdown(link->backend_fd, SHUT_RDWR);
    // The connection thread may sit in a read from a client that waits for the end of a
    // response delimited by the close; ending its read lets the session close promptly.
    client_stop_reading(link->stream);
    return nullptr;
}

static bool relay_goes_on(const AtomicI32 *backend_done)
{
    return !atomic_load_i32(backend_done) && !atomic_load_i32(&g.stopping);
}

// The stop ends a relay after the read it is waiting in, once what came has gone on: a check
// before the read would end a relay that has just begun, its response still on its way. A
// backend that has ended shuts the client's reading down, which ends the read.
__attribute__((noinline)) static void copy_client_to_backend(ClientStream *stream, int backend_fd,
                                                             const AtomicI32 *backend_done)
{
    char buf[RELAY_CHUNK_SIZE];
    for (;;) {
        long n = client_read(stream, buf, sizeof buf);
        if (n == CLIENT_END)
            return;
        if (n == CLIENT_RETRY) {
            client_wait_retry(stream);
            continue;
        }
        if (!send_all(backend_fd, buf, (size_t)n) || !relay_goes_on(backend_done))
            return;
    }
}

// False when splice cannot be used, with everything received so far delivered.
static bool splice_client_to_backend(ClientStream *stream, int backend_fd, const AtomicI32 *backend_done)
{
    SplicePipe *pipe = splice_thread_pipe();
    if (pipe == nullptr)
        return false;
    for (;;) {
        long n = splice_receive(stream->fd, pipe);
        if (n == SPLICE_UNSUPPORTED)
            return false;
        if (n > 0)
            stream->bytes_in += n;
        if (n == SPLICE_END || !splice_send_all(pipe, backend_fd, (size_t)n) || !relay_goes_on(backend_done))
            return true;
    }
}

bool relay_peek_status(int backend_fd, bool dont_wait, RelayFirst *first)
{
    // "HTTP/1.x NNN": the twelve bytes that say it.
    constexpr size_t STATUS_LINE_START = 12;
    char start[STATUS_LINE_START];
    ssize_t n;
    do
        n = recv(backend_fd, start, sizeof start, MSG_PEEK | (dont_wait ? MSG_DONTWAIT : 0));
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    first->at_ms = monotonic_ms();
    bool digits = n == (ssize_t)sizeof start && isdigit((unsigned char)start[9]) && isdigit((unsigned char)start[10]) &&
                  isdigit((unsigned char)start[11]);
    if (digits && memcmp(start, "HTTP/1.", 7) == 0 && start[8] == ' ')
        first->status = (start[9] - '0') * 100 + (start[10] - '0') * 10 + (start[11] - '0');
    return true;
}

void relay_run(ClientStream *stream, int backend_fd, RelayFirst *first, const RelayTarget *health)
{
    AtomicI32 backend_done;
    atomic_store_i32(&backend_done, 0);
    RelayLink link;
    link.stream = stream;
    link.backend_fd = backend_fd;
    link.first = first;
    link.backend_done = &backend_done;
    link.health = health;
    atomic_store_i32(&link.answered, 0);
    PoolJoin relay_thread;
    if (!thread_pool_run(backend_to_client, &link, &relay_thread)) {
        session_untrack_backend(stream->session);
        close(backend_fd);
        return;
    }
    if (stream->is_tls || !splice_client_to_backend(stream, backend_fd, &backend_done))
        copy_client_to_backend(stream, backend_fd, &backend_done);
    // A relay thread whose direction ended first shuts the socket down itself before it returns.
    bool backend_first = atomic_load_i32(&backend_done) != 0;
    if (!backend_first)
        shutdown(backend_fd, SHUT_RDWR);
    thread_pool_join(&relay_thread);
    // The backend ended the tunnel without a byte: the client saw nothing but the close. The
    // stop's sweep ends backends too, and that is no fault of theirs.
    if (health != nullptr && backend_first && !atomic_load_i32(&link.answered) && !atomic_load_i32(&g.stopping))
        target_failed(health->route, health->target_index, monotonic_ms());
    // Untracked before the close, so a stop never shuts down a reused descriptor number.
    session_untrack_backend(stream->session);
    close(backend_fd);
}
