// The life of one connection on its event loop in the default mode: TLS handshake, first head,
// route, backend connect (the route's targets in turn until one connects), forwarded head, then
// the two-way relay. Each step goes as far as the
// sockets' readiness and its slice allow and returns; the next event goes on from there.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "engine/worker.h"
#include "http/fixed_answers.h"
#include "http/forward_head.h"
#include "http/route_select.h"
#include "transport/backend_connect.h"
#include "transport/relay.h"
#include "transport/settings_snapshot.h"
#include "transport/splice_relay.h"
#include "transport/tls_context.h"

// Bytes one direction moves in a slice before the loop turns to its other connections.
constexpr size_t FLOW_SLICE_BYTES = (size_t)256 << 10;
// Handshake steps in a slice: each costly one (a signature, a key exchange) is a step of its own.
constexpr int HANDSHAKE_STEPS_PER_SLICE = 2;
// Reads of a head in a slice.
constexpr int HEAD_READS_PER_SLICE = 4;
// Room for the forwarded head and the bytes the client sent behind its head.
constexpr size_t FIRST_SEND_SIZE = FORWARD_HEAD_SIZE + HEAD_BUF_SIZE;
// A pipe holds 64 KiB unless resized: one move asks for that.
constexpr size_t PIPE_CHUNK_SIZE = 65536;

// How a flow's slice ended.
enum FlowResult {
    FLOW_WAITING,                // for readiness; an event goes on
    FLOW_SLICE_OVER,             // work is left for the next slice
    FLOW_ENDED,                  // the source ended and everything it gave has been delivered
    FLOW_FAILED,                 // the destination failed, or memory ran out
};

// A backend socket call's result in client_read_now's terms.
static long socket_outcome(ssize_t n)
{
    if (n > 0)
        return (long)n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return CLIENT_RETRY;
    return CLIENT_END;
}

// A call on side that found nothing to do waits for what it asked for: the flag of that
// readiness was wrong and is cleared, and so is the flag of the call itself, which cannot go on
// before it (a TLS read may wait for room to write, a TLS write for bytes to read).
static void side_blocked(Conn *conn, ConnSide *side, bool reading)
{
    short wanted = reading ? POLLIN : POLLOUT;
    if (side->target == TARGET_CLIENT)
        wanted = conn->stream.retry_events;
    if (wanted == POLLIN)
        side->readable = false;
    else
        side->writable = false;
    if (reading)
        side->readable = false;
    else
        side->writable = false;
}

long conn_side_read(Conn *conn, ConnSide *side, void *buf, size_t cap)
{
    long n = side->target == TARGET_CLIENT     ? client_read_now(&conn->stream, buf, cap)
             : side->target == TARGET_H2_STREAM ? h2_side_read(conn, buf, cap)
                                               : socket_outcome(recv(side->fd, buf, cap, MSG_DONTWAIT));
    if (n == CLIENT_RETRY)
        side_blocked(conn, side, true);
    return n;
}

long conn_side_write(Conn *conn, ConnSide *side, const void *buf, size_t len)
{
    long n = side->target == TARGET_CLIENT     ? client_write_now(&conn->stream, buf, len)
             : side->target == TARGET_H2_STREAM ? h2_side_write(conn, buf, len)
                                               : socket_outcome(send(side->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL));
    if (n == CLIENT_RETRY)
        side_blocked(conn, side, false);
    return n;
}

static bool flow_holds(const Flow *flow)
{
    return flow->in_pipe > 0 || flow->buf_start < flow->buf_end;
}

// Gives back what an empty flow holds, once its source has nothing more for now.
static void flow_let_go(Worker *worker, Flow *flow)
{
    if (flow->pipe != nullptr) {
        if (flow->in_pipe > 0)
            pipe_discard(flow->pipe);
        else
            pipe_pool_give(&worker->pipes, flow->pipe);
        flow->pipe = nullptr;
        flow->in_pipe = 0;
    }
    free(flow->buf);
    flow->buf = nullptr;
    flow->buf_start = 0;
    flow->buf_end = 0;
}

// Delivers what the flow holds. FLOW_SLICE_OVER here means that all of it went out.
static FlowResult flow_deliver(Conn *conn, Flow *flow, size_t *moved)
{
    while (flow_holds(flow)) {
        if (!flow->to->writable)
            return FLOW_WAITING;
        long n;
        if (flow->in_pipe > 0) {
            n = splice_move_now(flow->pipe->read_fd, flow->to->fd, flow->in_pipe);
            if (n == SPLICE_AGAIN) {
                flow->to->writable = false;
                return FLOW_WAITING;
            }
            if (n < 0)
                return FLOW_FAILED;
            flow->in_pipe -= (size_t)n;
        } else {
            n = conn_side_write(conn, flow->to, flow->buf + flow->buf_start, flow->buf_end - flow->buf_start);
            if (n == CLIENT_RETRY)
                return FLOW_WAITING;
            if (n < 0)
                return FLOW_FAILED;
            flow->buf_start += (size_t)n;
        }
        *moved += (size_t)n;
    }
    return FLOW_SLICE_OVER;
}

// One read into the buffer, sized so that a TLS client is sent full records only.
static FlowResult flow_fill_buffer(Conn *conn, Flow *flow)
{
    if (flow->buf == nullptr)
        flow->buf = (char *)malloc(RELAY_CHUNK_SIZE);
    if (flow->buf == nullptr)
        return FLOW_FAILED;
    size_t cap = RELAY_CHUNK_SIZE;
    if (flow->to->target == TARGET_CLIENT)
        cap = client_write_size(&conn->stream, cap);
    long n = conn_side_read(conn, flow->from, flow->buf, cap);
    if (n == CLIENT_RETRY)
        return FLOW_WAITING;
    if (n < 0) {
        flow->from_ended = true;
        return FLOW_ENDED;
    }
    flow->buf_start = 0;
    flow->buf_end = (size_t)n;
    flow->filled_whole = (size_t)n == cap;
    return FLOW_SLICE_OVER;
}

// One receive into a pipe. FLOW_SLICE_OVER when bytes came in, and also when splice cannot be
// used here, which switches the flow to its buffer with nothing moved.
static FlowResult flow_fill_pipe(Conn *conn, Flow *flow)
{
    if (flow->pipe == nullptr)
        flow->pipe = pipe_pool_take(&conn->worker->pipes);
    // Out of descriptors for a pipe: this chunk goes through the buffer.
    if (flow->pipe == nullptr)
        return flow_fill_buffer(conn, flow);
    long n = splice_move_now(flow->from->fd, flow->pipe->write_fd, PIPE_CHUNK_SIZE);
    if (n == SPLICE_AGAIN) {
        flow->from->readable = false;
        return FLOW_WAITING;
    }
    if (n == SPLICE_UNSUPPORTED) {
        flow->splice = false;
        return FLOW_SLICE_OVER;
    }
    if (n < 0) {
        flow->from_ended = true;
        return FLOW_ENDED;
    }
    flow->in_pipe = (size_t)n;
    return FLOW_SLICE_OVER;
}

// Moves bytes from the source to the destination until one of them has to wait, the source
// ends, or the slice is used up. What a source gives is delivered before it is read again, so a
// destination that cannot take more stops its source being read.
static FlowResult flow_move(Conn *conn, Flow *flow)
{
    size_t moved = 0;
    for (;;) {
        FlowResult delivered = flow_deliver(conn, flow, &moved);
        if (delivered != FLOW_SLICE_OVER)
            return delivered;
        if (moved >= FLOW_SLICE_BYTES)
            return FLOW_SLICE_OVER;
        // The stop ends a relay before its client is read again, as the threads do.
        if (flow->from->target == TARGET_CLIENT && atomic_load_i32(&g.stopping))
            flow->from_ended = true;
        if (flow->from_ended)
            return FLOW_ENDED;
        if (!flow->from->readable) {
            flow_let_go(conn->worker, flow);
            return FLOW_WAITING;
        }
        // A TLS client sent record after record of a bulk transfer (the last read filled a
        // whole one): they leave in full segments, and the client wakes once per segment rather
        // than once per record. A small answer goes out as it is, without the two extra calls.
        if (flow->filled_whole && !flow->corked && flow->to->target == TARGET_CLIENT && conn->stream.is_tls) {
            set_cork(flow->to->fd, true);
            flow->corked = true;
        }
        FlowResult filled = flow->splice ? flow_fill_pipe(conn, flow) : flow_fill_buffer(conn, flow);
        if (filled == FLOW_WAITING)
            flow_let_go(conn->worker, flow);
        if (filled != FLOW_SLICE_OVER)
            return filled;
    }
}

// What a slice held back leaves with its end.
static FlowResult flow_run(Conn *conn, Flow *flow)
{
    FlowResult result = flow_move(conn, flow);
    if (flow->corked) {
        set_cork(flow->to->fd, false);
        flow->corked = false;
    }
    return result;
}

// Either direction's end ends the relay: once the client has stopped sending, or the backend
// cannot be written, the backend is read no more and what it gave is still delivered; once the
// backend has ended and all of it is delivered, or the client cannot be written, the connection
// closes.
static void relay_slice(Conn *conn)
{
    FlowResult up = conn->up.from_ended && !flow_holds(&conn->up) ? FLOW_ENDED : flow_run(conn, &conn->up);
    if (up == FLOW_ENDED || up == FLOW_FAILED)
        conn->down.from_ended = true;
    FlowResult down = flow_run(conn, &conn->down);
    if (down == FLOW_ENDED || down == FLOW_FAILED) {
        conn_close(conn);
        return;
    }
    if (up == FLOW_SLICE_OVER || down == FLOW_SLICE_OVER)
        worker_queue(conn->worker, conn);
}

// Reads away what the client still sends after its answer, as client_stream_linger does, until
// it closes, pauses for LINGER_QUIET_MS, or the bounds are reached; the timer ends the pauses.
static void linger_slice(Conn *conn)
{
    char discard[LINGER_READ_SIZE];
    while (conn->client.readable) {
        ssize_t n = recv(conn->client.fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            conn->client.readable = errno == EINTR;
            continue;
        }
        if (n <= 0 || (conn->lingered += (size_t)n) >= LINGER_MAX_BYTES) {
            conn_close(conn);
            return;
        }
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
    // A stream's answer ends the stream; the connection goes on.
    if (conn->client.target == TARGET_H2_STREAM || atomic_load_i32(&g.stopping)) {
        conn_close(conn);
        return;
    }
    client_stream_shut_write_now(&conn->stream);
    conn->state = CONN_LINGER;
    conn->linger_end_ms = monotonic_ms() + LINGER_TOTAL_MS;
    conn->client.readable = true;
    linger_slice(conn);
}

void conn_answer(Conn *conn, const char *text, size_t length)
{
    conn->state = CONN_ANSWER;
    conn->answer = text;
    conn->answer_left = length;
    answer_slice(conn);
}

// Out of the loop's set before the close: a descriptor that a forked child of the host still
// holds for a moment would otherwise stay in the set, its events naming a freed record.
static void side_close(Conn *conn, ConnSide *side)
{
    if (side->fd == -1)
        return;
    (void)epoll_ctl(conn->worker->epoll_fd, EPOLL_CTL_DEL, side->fd, nullptr);
    close(side->fd);
    side->fd = -1;
}

static void close_backend(Conn *conn)
{
    side_close(conn, &conn->backend);
}

// The chosen target is in flight no more (least connections counts it until then).
static void target_let_go(Conn *conn)
{
    if (conn->target == -1)
        return;
    target_release(conn->route, conn->target);
    conn->target = -1;
}

static void connect_next(Conn *conn);

// A connect that failed or ran out of time is a failure of its target, and the next target
// gets its try; the client gets the 502 once none is left.
static void backend_failed(Conn *conn)
{
    timer_heap_cancel(&conn->worker->timers, &conn->timer);
    close_backend(conn);
    target_try_failed(conn->route, conn->target, &conn->tries, monotonic_ms());
    conn->target = -1;
    connect_next(conn);
}

// The backend is connected: the rewritten head and the bytes behind it go first, then the relay.
static void backend_connected(Conn *conn)
{
    timer_heap_cancel(&conn->worker->timers, &conn->timer);
    if (!backend_connect_finish(conn->backend.fd)) {
        backend_failed(conn);
        return;
    }
    target_count_hit(conn->route, conn->target);
    // A tunnel has no answer to wait for: the connect is all that shows the target works.
    target_answered(conn->route, conn->target);
    char *first = (char *)malloc(FIRST_SEND_SIZE);
    if (first == nullptr) {
        conn_close(conn);
        return;
    }
    RequestHead *head = conn->head;
    size_t length = forward_head_build(head, conn->peer_ip, conn->stream.is_tls != 0, first);
    size_t body_start = head->head_end + 4;
    if (head->received > body_start) {
        memcpy(first + length, head->buf + body_start, head->received - body_start);
        length += head->received - body_start;
    }
    free(conn->head);
    conn->head = nullptr;
    conn->up.buf = first;
    conn->up.buf_start = 0;
    conn->up.buf_end = length;
    conn_relay_start(conn);
}

void conn_relay_start(Conn *conn)
{
    conn->state = CONN_RELAY;
    relay_slice(conn);
}

static void head_complete(Conn *conn)
{
    // From here on the client sets the pace, as long-lived streams need.
    timer_heap_cancel(&conn->worker->timers, &conn->timer);
    RequestHead *head = conn->head;
    if (!request_head_parse(head)) {
        conn_close(conn);
        return;
    }
    Route *route = route_select(conn->settings, route_path(head->path), head->host_name);
    if (route == nullptr) {
        conn_answer(conn, NO_ROUTE_RESPONSE, NO_ROUTE_RESPONSE_LENGTH);
        return;
    }
    conn->route = route;
    target_tries_begin(&conn->tries, monotonic_ms());
    connect_next(conn);
}

// Begins the connect to the next target the tries allow; each one that fails at once is passed
// over at once, and one that is pending is bounded by the connect limit and the tries' time.
static void connect_next(Conn *conn)
{
    for (;;) {
        long long now = monotonic_ms();
        conn->target = target_next(conn->route, conn->peer_ip, &conn->tries, now);
        if (conn->target == -1) {
            conn_answer(conn, BACKEND_FAILED_RESPONSE, BACKEND_FAILED_RESPONSE_LENGTH);
            return;
        }
        const Target *target = &conn->route->targets[conn->target];
        bool pending = false;
        conn->backend.fd = backend_connect_begin(target->ip, target->port, &pending);
        // What a failed socket of an earlier try showed says nothing of this one.
        conn->backend.readable = false;
        conn->backend.writable = false;
        if (conn->backend.fd == -1 || !worker_watch(conn->worker, &conn->backend)) {
            close_backend(conn);
            target_try_failed(conn->route, conn->target, &conn->tries, now);
            continue;
        }
        conn->state = CONN_CONNECT;
        if (!pending) {
            backend_connected(conn);
            return;
        }
        if (!timer_heap_set(&conn->worker->timers, &conn->timer, backend_connect_deadline(&conn->tries, now)))
            conn_close(conn);
        return;
    }
}

static void head_slice(Conn *conn)
{
    if (conn->head == nullptr) {
        conn->head = (RequestHead *)malloc(sizeof *conn->head);
        if (conn->head == nullptr) {
            conn_close(conn);
            return;
        }
        request_head_begin(conn->head);
    }
    RequestHead *head = conn->head;
    for (int reads = 0; reads < HEAD_READS_PER_SLICE; reads++) {
        if (!conn->client.readable)
            break;
        long n = conn_side_read(conn, &conn->client, head->buf + head->received, request_head_room(head));
        if (n == CLIENT_RETRY)
            break;
        if (n < 0) {
            conn_close(conn);
            return;
        }
        int taken = request_head_take(head, (size_t)n);
        if (taken == HEAD_COMPLETE) {
            head_complete(conn);
            return;
        }
        if (taken == HEAD_TOO_LONG) {
            conn_close(conn);
            return;
        }
    }
    if (conn->client.readable) {
        worker_queue(conn->worker, conn);
        return;
    }
    // A client that has sent nothing yet holds no head buffer while it waits.
    if (head->received == 0) {
        free(conn->head);
        conn->head = nullptr;
    }
}

static void handshake_slice(Conn *conn)
{
    for (int steps = 0; steps < HANDSHAKE_STEPS_PER_SLICE; steps++) {
        long result = client_handshake_step(&conn->stream);
        if (result == CLIENT_HANDSHAKE_DONE) {
            // The head may have come with the handshake's last flight, already read.
            conn->client.readable = true;
            if (conn->per_request && client_stream_chose_h2(&conn->stream)) {
                h2_start(conn);
                return;
            }
            if (conn->per_request) {
                exchange_start(conn);
                return;
            }
            conn->state = CONN_HEAD;
            head_slice(conn);
            return;
        }
        if (result == CLIENT_END) {
            conn_close(conn);
            return;
        }
        if (result == CLIENT_RETRY) {
            side_blocked(conn, &conn->client, conn->stream.retry_events == POLLIN);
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
    case CONN_HEAD:
        head_slice(conn);
        break;
    case CONN_CONNECT:
        if (conn->backend.writable || conn->backend.readable)
            backend_connected(conn);
        break;
    case CONN_RELAY:
        relay_slice(conn);
        break;
    case CONN_ANSWER:
        answer_slice(conn);
        break;
    case CONN_LINGER:
        linger_slice(conn);
        break;
    case CONN_REQUEST_HEAD:
    case CONN_TRY_CONNECT:
    case CONN_REQUEST_BODY:
    case CONN_RESPONSE:
        exchange_run(conn);
        break;
    case CONN_H2_PREFACE:
        h2_preface_slice(conn);
        break;
    case CONN_H2:
        h2_run(conn);
        break;
    case CONN_CLOSED:
        break;
    }
}

void conn_time_out(Conn *conn)
{
    if (conn->state == CONN_CONNECT)
        backend_failed(conn);
    else if (conn->state == CONN_H2_PREFACE || conn->state == CONN_H2)
        h2_time_out(conn);
    else if (conn->state >= CONN_REQUEST_HEAD)
        exchange_time_out(conn);
    else
        conn_close(conn);
}

static void flow_init(Flow *flow, ConnSide *from, ConnSide *to, bool splice)
{
    memset(flow, 0, sizeof *flow);
    flow->from = from;
    flow->to = to;
    flow->splice = splice;
}

static void side_init(ConnSide *side, int32_t target, int fd, Conn *conn)
{
    side->target = target;
    side->fd = fd;
    // Until a call finds otherwise; the first events come at once anyway.
    side->readable = fd != -1;
    side->writable = fd != -1;
    side->conn = conn;
}

bool conn_open(Worker *worker, int client_fd, const char *peer_ip, long long accepted_ms, Settings *settings)
{
    Conn *conn = (Conn *)calloc(1, sizeof *conn);
    if (conn == nullptr) {
        settings_release(settings);
        close(client_fd);
        return false;
    }
    conn->settings = settings;
    conn->target = -1;
    atomic_add_i64(&g.active_connections, 1);
    atomic_add_i64(&g.total_connections, 1);
    conn->worker = worker;
    side_init(&conn->client, TARGET_CLIENT, client_fd, conn);
    side_init(&conn->backend, TARGET_BACKEND, -1, conn);
    snprintf(conn->peer_ip, sizeof conn->peer_ip, "%s", peer_ip);
    timer_init(&conn->timer, conn);
    conn->stream.is_tls = g.tls_enabled;
    conn->stream.fd = client_fd;
    bool splice = !conn->stream.is_tls && splice_enabled();
    flow_init(&conn->up, &conn->client, &conn->backend, splice);
    flow_init(&conn->down, &conn->backend, &conn->client, splice);
    conn->next = worker->open;
    if (worker->open != nullptr)
        worker->open->prev = conn;
    worker->open = conn;

    conn->per_request = settings->per_request != 0;
    if (conn->per_request)
        conn->current = settings_hold(settings);
    conn->state = conn->stream.is_tls ? CONN_HANDSHAKE : conn->per_request ? CONN_REQUEST_HEAD : CONN_HEAD;
    // A plain port with HTTP/2 on takes a client that begins with its preface (prior knowledge).
    if (conn->state == CONN_REQUEST_HEAD && settings->http2.enabled)
        conn->state = CONN_H2_PREFACE;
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
    flow_let_go(worker, &conn->up);
    flow_let_go(worker, &conn->down);
    free(conn->head);
    conn->head = nullptr;
    exchange_free(conn);
    close_backend(conn);
    target_let_go(conn);
    if (conn->h2 != nullptr)
        h2_free(conn);
    bool stream_record = conn->client.target == TARGET_H2_STREAM;
    if (stream_record)
        h2_stream_conn_over(conn);
    if (conn->stream.is_tls && !stream_record) {
        client_stream_release(&conn->stream);
        free(conn->stream.read_ahead);
        conn->stream.read_ahead = nullptr;
    }
    side_close(conn, &conn->client);

    // A stream's record is not in the list of open connections: its connection closes it.
    if (!stream_record) {
        if (conn->prev != nullptr)
            conn->prev->next = conn->next;
        else
            worker->open = conn->next;
        if (conn->next != nullptr)
            conn->next->prev = conn->prev;
    }
    conn->state = CONN_CLOSED;
    conn->next = worker->closed;
    worker->closed = conn;
    settings_release(conn->settings);
    conn->settings = nullptr;
    // Last, since a stop that sees the count reach zero may release what the connection used.
    if (!stream_record)
        atomic_add_i64(&g.active_connections, -1);
}

Conn *conn_open_h2_stream(Conn *parent)
{
    Conn *conn = (Conn *)calloc(1, sizeof *conn);
    if (conn == nullptr)
        return nullptr;
    conn->worker = parent->worker;
    conn->settings = settings_hold(parent->settings);
    conn->target = -1;
    side_init(&conn->client, TARGET_H2_STREAM, -1, conn);
    // The stream has its request head already.
    conn->client.readable = true;
    conn->client.writable = true;
    side_init(&conn->backend, TARGET_BACKEND, -1, conn);
    snprintf(conn->peer_ip, sizeof conn->peer_ip, "%s", parent->peer_ip);
    timer_init(&conn->timer, conn);
    // Only for X-Forwarded-Proto: the stream has no TLS session of its own.
    conn->stream.is_tls = parent->stream.is_tls;
    conn->stream.fd = -1;
    flow_init(&conn->up, &conn->client, &conn->backend, false);
    flow_init(&conn->down, &conn->backend, &conn->client, false);
    conn->per_request = true;
    conn->current = settings_hold(parent->current);
    conn->h2_parent = parent;
    conn->state = CONN_REQUEST_HEAD;
    worker_queue(conn->worker, conn);
    return conn;
}
