// The base of a connection on its event loop, whatever its mode: open and close, the client's
// TLS handshake, a fixed answer and the lingering close behind it, the hand-over to the raw
// relay, and the dispatch of every other state to the mode installed at open.
#include <poll.h>
#include <stdlib.h>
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
    bool more = false;
    if (conn->client.readable) {
        conn->client.readable = false;
        size_t slice_end = conn->lingered + SLICE_BYTES;
        bool over = linger_discard(conn->client.fd, &conn->lingered,
                                   slice_end < conn->linger_max ? slice_end : conn->linger_max) == LINGER_OVER;
        // The slice's bound, not the linger's: more may wait, after the loop's other connections.
        more = over && conn->lingered >= slice_end && conn->lingered < conn->linger_max;
        if ((over && !more) || monotonic_ms() >= conn->linger_end_ms) {
            conn_close(conn);
            return;
        }
    }
    long long quiet_end = monotonic_ms() + LINGER_QUIET_MS;
    if (!timer_heap_set(&conn->worker->timers, &conn->timer,
                        quiet_end < conn->linger_end_ms ? quiet_end : conn->linger_end_ms)) {
        conn_close(conn);
        return;
    }
    if (more) {
        conn->client.readable = true;
        worker_queue(conn->worker, conn);
    }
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
    // A stream's answer ends the stream; its connection goes on.
    if (conn->client.kind == SIDE_H2_STREAM || atomic_load_i32(&g.stopping)) {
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
    if (conn->log != nullptr && text != nullptr)
        request_log_answer(conn->log, text, length);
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

// Takes the balancer's PROXY header off the client socket; what follows it is the mode's, or the
// TLS handshake's.
static void proxy_header_slice(Conn *conn)
{
    if (!conn->client.readable)
        return;
    if (conn->proxy_in == nullptr) {
        conn->proxy_in = (ProxyReceive *)malloc(sizeof *conn->proxy_in);
        if (conn->proxy_in == nullptr) {
            conn_close(conn);
            return;
        }
        conn->proxy_in->taken = 0;
    }
    ProxyIntake intake = proxy_receive_now(conn->client.fd, conn->proxy_in, &conn->client_address);
    if (intake == PROXY_INTAKE_WAIT) {
        conn->client.readable = false;
        return;
    }
    free(conn->proxy_in);
    conn->proxy_in = nullptr;
    if (intake == PROXY_INTAKE_REFUSED) {
        conn_close(conn);
        return;
    }
    // The bytes behind the header may be in already: no new event would tell of them.
    conn->state = conn->stream.is_tls ? CONN_HANDSHAKE : conn->mode->first_state;
    conn_run(conn);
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
    case CONN_PROXY_HEADER:
        proxy_header_slice(conn);
        break;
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
    case CONN_PROXY_HEADER:
        proxy_refused_count();
        conn_close(conn);
        break;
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

void conn_stop(Conn *conn)
{
    if (conn->state != CONN_CLOSED)
        conn->mode->stop(conn);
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

// A stream's record: its stream learns the end, and it is freed with the round's closed records.
static void stream_record_close(Conn *conn)
{
    conn->client.ops->over(conn);
    conn->state = CONN_CLOSED;
    conn->next = conn->worker->closed;
    conn->worker->closed = conn;
    settings_release(conn->settings);
    conn->settings = nullptr;
}

bool conn_open(Worker *worker, int client_fd, const sockaddr_storage *peer, long long accepted_ms, Settings *settings,
               const ConnMode *mode)
{
    connection_counted();
    Conn *conn = (Conn *)calloc(1, sizeof *conn);
    if (conn == nullptr) {
        connection_not_served();
        settings_release(settings);
        close(client_fd);
        return false;
    }
    conn->mode = mode;
    conn->settings = settings;
    conn->target_index = -1;
    conn->worker = worker;
    side_init(&conn->client, SIDE_CLIENT, client_fd, conn);
    side_init(&conn->backend, SIDE_BACKEND, -1, conn);
    client_address_init(&conn->client_address, client_fd, peer);
    timer_init(&conn->timer, conn);
    conn->stream.is_tls = g.tls_enabled;
    conn->stream.fd = client_fd;
    relay_init(conn, !conn->stream.is_tls && splice_enabled());
    conn->next = worker->open;
    if (worker->open != nullptr)
        worker->open->prev = conn;
    worker->open = conn;

    mode->open(conn);
    // Behind a balancer its header comes first, within the same limit, and names the client.
    conn->state = settings->proxy_protocol ? CONN_PROXY_HEADER
                  : conn->stream.is_tls    ? CONN_HANDSHAKE
                                           : mode->first_state;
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
    if (settings->proxy_protocol && !proxy_peer_admitted(settings, &conn->client_address.source)) {
        conn_close(conn);
        return true;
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
    free(conn->proxy_in);
    conn->proxy_in = nullptr;
    conn->mode->free(conn);
    conn_side_close(conn, &conn->backend);
    if (conn->client.kind == SIDE_H2_STREAM) {
        stream_record_close(conn);
        return;
    }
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
    connection_ended();
}

Conn *conn_open_stream(Conn *parent, const ConnMode *mode, const SideOps *ops)
{
    Conn *conn = (Conn *)calloc(1, sizeof *conn);
    if (conn == nullptr)
        return nullptr;
    conn->worker = parent->worker;
    conn->mode = mode;
    conn->settings = settings_hold(parent->settings);
    conn->target_index = -1;
    side_init(&conn->client, SIDE_H2_STREAM, -1, conn);
    conn->client.ops = ops;
    // The stream has its request head already.
    conn->client.readable = true;
    conn->client.writable = true;
    side_init(&conn->backend, SIDE_BACKEND, -1, conn);
    conn->client_address = parent->client_address;
    timer_init(&conn->timer, conn);
    // For X-Forwarded-Proto, and the site and client certificate of the connection's handshake
    // for the per-request rules: the stream has no TLS session of its own.
    conn->stream.is_tls = parent->stream.is_tls;
    conn->stream.peer = parent->stream.peer;
    conn->stream.fd = -1;
    relay_init(conn, false);
    conn->h2_parent = parent;
    conn->mode->open(conn);
    conn->state = CONN_REQUEST_HEAD;
    worker_queue(conn->worker, conn);
    return conn;
}
