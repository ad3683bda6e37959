// The base of a connection on its event loop, whatever its mode: open and close, the client's
// TLS handshake, a fixed answer and the lingering close behind it, the hand-over to the raw
// relay, and the dispatch of every other state to the mode installed at open.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "engine/slice_limits.h"
#include "engine/worker.h"
#include "transport/settings_snapshot.h"
#include "transport/splice_relay.h"
#include "transport/tls_context.h"

// Reads away what the client still sends after its answer, as client_stream_linger does, until
// it closes, pauses for LINGER_QUIET_MS, or the bounds are reached; the timer ends the pauses. A
// client that keeps sending gets a slice's worth before the loop's other connections.
static void linger_slice(Conn *conn)
{
    char discard[LINGER_READ_SIZE];
    size_t slice = 0;
    while (conn->client.readable) {
        if (slice >= SLICE_BYTES) {
            if (monotonic_ms() >= conn->linger_end_ms)
                conn_close(conn);
            else
                worker_queue(conn->worker, conn);
            return;
        }
        ssize_t n = recv(conn->client.fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            conn->client.readable = errno == EINTR;
            continue;
        }
        if (n <= 0 || (conn->lingered += (size_t)n) >= conn->linger_max) {
            conn_close(conn);
            return;
        }
        slice += (size_t)n;
    }
    long long quiet_end = monotonic_ms() + LINGER_QUIET_MS;
    if (!timer_heap_set(&conn->worker->timers, &conn->timer,
                        quiet_end < conn->linger_end_ms ? quiet_end : conn->linger_end_ms))
        conn_close(conn);
}

// Writes a fixed answer, then lingers before the close; a stop ends it at once.
static void answer_slice(Conn *conn)
{
    while (conn->answer_left > 0) {
        if (!conn->client.writable)
            return;
        long n = conn_side_write(conn, &conn->client, conn->answer, conn->answer_left);
        if (n == CLIENT_RETRY)
            return;
        if (n < 0) {
            conn_close(conn);
            return;
        }
        conn->answer += n;
        conn->answer_left -= (size_t)n;
    }
    if (atomic_load_i32(&g.stopping)) {
        conn_close(conn);
        return;
    }
    client_stream_shut_write_now(&conn->stream);
    conn->state = CONN_LINGER;
    conn->linger_end_ms = monotonic_ms() + LINGER_TOTAL_MS;
    conn->client.readable = true;
    linger_slice(conn);
}

static void answer_and_linger(Conn *conn, const char *text, size_t length, size_t linger_max)
{
    conn->state = CONN_ANSWER;
    conn->answer = text;
    conn->answer_left = length;
    conn->linger_max = linger_max;
    answer_slice(conn);
}

void conn_answer(Conn *conn, const char *text, size_t length)
{
    answer_and_linger(conn, text, length, LINGER_MAX_BYTES);
}

void conn_linger(Conn *conn, size_t max_bytes)
{
    answer_and_linger(conn, nullptr, 0, max_bytes);
}

static void relay_run(Conn *conn)
{
    if (!relay_slice(conn))
        conn_close(conn);
}

void conn_relay_start(Conn *conn)
{
    conn->state = CONN_RELAY;
    relay_run(conn);
}

static void handshake_slice(Conn *conn)
{
    for (int steps = 0; steps < HANDSHAKE_STEPS_PER_SLICE; steps++) {
        long result = client_handshake_step(&conn->stream);
        if (result == CLIENT_HANDSHAKE_DONE) {
            // The head may have come with the handshake's last flight, already read.
            conn->client.readable = true;
            conn->mode->start(conn);
            return;
        }
        if (result == CLIENT_END) {
            conn_close(conn);
            return;
        }
        if (result == CLIENT_RETRY) {
            conn_side_blocked(conn, &conn->client, conn->stream.retry_events == POLLIN);
            return;
        }
    }
    worker_queue(conn->worker, conn);
}

void conn_run(Conn *conn)
{
    switch (conn->state) {
    case CONN_HANDSHAKE:
        handshake_slice(conn);
        break;
    case CONN_RELAY:
        relay_run(conn);
        break;
    case CONN_ANSWER:
        answer_slice(conn);
        break;
    case CONN_LINGER:
        linger_slice(conn);
        break;
    case CONN_CLOSED:
        break;
    default:
        conn->mode->run(conn);
        break;
    }
}

// The base's states have one limit each (the handshake's, the lingering's pauses): it ends them.
void conn_time_out(Conn *conn)
{
    switch (conn->state) {
    case CONN_HANDSHAKE:
    case CONN_RELAY:
    case CONN_ANSWER:
    case CONN_LINGER:
    case CONN_CLOSED:
        conn_close(conn);
        break;
    default:
        conn->mode->time_out(conn);
        break;
    }
}

bool conn_idle(const Conn *conn)
{
    return conn->state != CONN_CLOSED && conn->mode->idle(conn);
}

static void side_init(ConnSide *side, int32_t kind, int fd, Conn *conn)
{
    side->kind = kind;
    side->fd = fd;
    // Until a call finds otherwise; the first events come at once anyway.
    side->readable = fd != -1;
    side->writable = fd != -1;
    side->conn = conn;
}

bool conn_open(Worker *worker, int client_fd, const char *peer_ip, long long accepted_ms, Settings *settings,
               const ConnMode *mode)
{
    Conn *conn = (Conn *)calloc(1, sizeof *conn);
    if (conn == nullptr) {
        settings_release(settings);
        close(client_fd);
        return false;
    }
    conn->mode = mode;
    conn->settings = settings;
    conn->target = -1;
    atomic_add_i64(&g.active_connections, 1);
    atomic_add_i64(&g.total_connections, 1);
    conn->worker = worker;
    side_init(&conn->client, SIDE_CLIENT, client_fd, conn);
    side_init(&conn->backend, SIDE_BACKEND, -1, conn);
    snprintf(conn->peer_ip, sizeof conn->peer_ip, "%s", peer_ip);
    timer_init(&conn->timer, conn);
    conn->stream.is_tls = g.tls_enabled;
    conn->stream.fd = client_fd;
    relay_init(conn, !conn->stream.is_tls && splice_enabled());
    conn->next = worker->open;
    if (worker->open != nullptr)
        worker->open->prev = conn;
    worker->open = conn;

    mode->open(conn);
    conn->state = conn->stream.is_tls ? CONN_HANDSHAKE : mode->first_state;
    Deadline limit = deadline_after(accepted_ms, settings->header_timeout_ms);
    if (conn->stream.is_tls) {
        conn->stream.read_ahead = (unsigned char *)malloc(TLS_READ_AHEAD_SIZE);
        // A session that cannot be set up ends at once, counted, as with the threads. The
        // handshake runs with the accept's TLS context to its end, whatever a reload does.
        if (conn->stream.read_ahead == nullptr || !client_stream_setup_tls(&conn->stream, &settings->tls->config)) {
            conn_close(conn);
            return true;
        }
    }
    if ((deadline_is_set(limit) && !timer_heap_set(&worker->timers, &conn->timer, limit.at_ms)) ||
        !worker_watch(worker, &conn->client))
        conn_close(conn);
    return true;
}

void conn_close(Conn *conn)
{
    if (conn->state == CONN_CLOSED)
        return;
    Worker *worker = conn->worker;
    timer_heap_cancel(&worker->timers, &conn->timer);
    relay_release(conn);
    conn->mode->free(conn);
    conn_side_close(conn, &conn->backend);
    if (conn->stream.is_tls) {
        client_stream_release(&conn->stream);
        free(conn->stream.read_ahead);
        conn->stream.read_ahead = nullptr;
    }
    conn_side_close(conn, &conn->client);

    if (conn->prev != nullptr)
        conn->prev->next = conn->next;
    else
        worker->open = conn->next;
    if (conn->next != nullptr)
        conn->next->prev = conn->prev;
    conn->state = CONN_CLOSED;
    conn->next = worker->closed;
    worker->closed = conn;
    settings_release(conn->settings);
    conn->settings = nullptr;
    // Last, since a stop that sees the count reach zero may release what the connection used.
    atomic_add_i64(&g.active_connections, -1);
}
