// The tunnel mode of a connection on its event loop: the first request head, its route, the
// backend's connect (the route's targets in turn until one connects), the forwarded head, then
// the base's two-way relay. Each step goes as far as the sockets' readiness and its slice allow
// and returns; the next event goes on from there.
#include <stdlib.h>
#include <string.h>

#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "engine/conn_mode.h"
#include "engine/slice_limits.h"
#include "engine/worker.h"
#include "http/fixed_answers.h"
#include "http/forward_head.h"
#include "http/request_id.h"
#include "session/tunnel.h"
#include "transport/backend_connect.h"

// Room for the forwarded head and the bytes the client sent behind its head.
constexpr size_t FIRST_SEND_SIZE = FORWARD_HEAD_SIZE + HEAD_BUF_SIZE;

static void close_backend(Conn *conn)
{
    conn_side_close(conn, &conn->backend);
}

// The chosen target is in flight no more (least connections counts it until then).
static void target_let_go(Conn *conn)
{
    if (conn->target_index == -1)
        return;
    target_release(conn->route, conn->target_index);
    conn->target_index = -1;
}

static void connect_next(Conn *conn);

// A connect that failed or ran out of time is a failure of its target, and the next target
// gets its try; the client gets the 502 once none is left.
static void backend_failed(Conn *conn)
{
    timer_heap_cancel(&conn->worker->timers, &conn->timer);
    close_backend(conn);
    target_try_failed(conn->route, conn->target_index, &conn->tries, monotonic_ms());
    conn->target_index = -1;
    connect_next(conn);
}

// The backend is connected: the rewritten head and the bytes behind it go first, then the relay.
static void backend_connected(Conn *conn)
{
    timer_heap_cancel(&conn->worker->timers, &conn->timer);
    if (!conn_connect_finish(conn, &conn->route->targets[conn->target_index])) {
        backend_failed(conn);
        return;
    }
    tunnel_connected(conn->route, conn->target_index);
    char *first = (char *)malloc(FIRST_SEND_SIZE);
    if (first == nullptr) {
        conn_close(conn);
        return;
    }
    RequestHead *head = conn->head;
    size_t length = forward_head_build(head, conn->client_address.text, conn->stream.is_tls != 0, first);
    if (conn->log != nullptr)
        request_log_sent(conn->log, conn->route, conn->target_index);
    if (conn->settings->request_id) {
        char id[REQUEST_ID_SIZE];
        request_id_choose(head->buf, head->head_end + 4, id);
        length = request_id_apply(first, length, FORWARD_HEAD_SIZE, id);
        if (conn->log != nullptr)
            memcpy(conn->log->record.request_id, id, sizeof id);
        if (length == 0) {
            free(first);
            conn_close(conn);
            return;
        }
    }
    const char *rest = nullptr;
    size_t rest_length = forward_head_rest(head, &rest);
    memcpy(first + length, rest, rest_length);
    length += rest_length;
    free(conn->head);
    conn->head = nullptr;
    conn->up.buf = first;
    conn->up.buf_start = 0;
    conn->up.buf_end = length;
    conn_relay_start(conn);
}

static void head_complete(Conn *conn)
{
    // From here on the client sets the pace, as long-lived streams need.
    timer_heap_cancel(&conn->worker->timers, &conn->timer);
    // Held only with a log: an idle tunnel pays nothing for it otherwise.
    if (conn->settings->access_log) {
        conn->log = (RequestLog *)malloc(sizeof *conn->log);
        if (conn->log != nullptr)
            request_log_reset(conn->log);
    }
    TunnelRoute routed = tunnel_route(conn->settings, conn->head, &conn->route, &conn->tries, conn->log);
    if (routed == TUNNEL_BROKEN) {
        conn_close(conn);
        return;
    }
    if (routed == TUNNEL_NO_ROUTE) {
        conn_answer(conn, NO_ROUTE_RESPONSE, NO_ROUTE_RESPONSE_LENGTH);
        return;
    }
    connect_next(conn);
}

// Begins the connect to the next target the tries allow; each one that fails at once is passed
// over at once, and one that is pending is bounded by the connect limit and the tries' time.
static void connect_next(Conn *conn)
{
    for (;;) {
        long long now = monotonic_ms();
        conn->target_index = target_next(conn->route, conn->client_address.text, &conn->tries, now);
        if (conn->target_index == -1) {
            conn_answer(conn, BACKEND_FAILED_RESPONSE, BACKEND_FAILED_RESPONSE_LENGTH);
            return;
        }
        ConnectStart started = conn_connect_target(conn, conn->route, conn->target_index, &conn->tries, now);
        if (started == CONNECT_FAILED)
            continue;
        conn->state = CONN_CONNECT;
        if (started == CONNECT_DONE)
            backend_connected(conn);
        else
            (void)conn_connect_bound(conn, &conn->tries, now);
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

static void tunnel_start(Conn *conn)
{
    conn->state = CONN_HEAD;
    head_slice(conn);
}

static void tunnel_run(Conn *conn)
{
    switch (conn->state) {
    case CONN_HEAD:
        head_slice(conn);
        break;
    case CONN_CONNECT:
        if (conn->backend.writable || conn->backend.readable)
            backend_connected(conn);
        break;
    default:
        break;
    }
}

// The head's limit ends the connection; a connect's passes on to the next target.
static void tunnel_time_out(Conn *conn)
{
    if (conn->state == CONN_CONNECT)
        backend_failed(conn);
    else
        conn_close(conn);
}

static void tunnel_open(Conn *conn)
{
    (void)conn;
}

// A stop does not end a tunnel early: its head's limit, or its relay's end, does.
static void tunnel_stop(Conn *conn)
{
    (void)conn;
}

// The backend's first byte shows that its target works, as an answer does per request.
static void tunnel_backend_answered(Conn *conn)
{
    if (conn->target_index != -1)
        target_answered(conn->route, conn->target_index);
}

// The connection's line: its bytes each way, the first head and a fixed answer included.
static void log_close(Conn *conn)
{
    RequestLog *log = conn->log;
    log->bytes_in = conn->stream.bytes_in;
    log->bytes_out = conn->stream.bytes_out;
    request_log_end(log, conn->settings, &conn->stream, &conn->client_address);
    free(log);
    conn->log = nullptr;
}

static void tunnel_free(Conn *conn)
{
    free(conn->head);
    conn->head = nullptr;
    close_backend(conn);
    // The backend ended the tunnel without a byte, the client still there: the client saw
    // nothing but the close, and the target's passive health learns of it. Not at a stop, which
    // ends backends itself.
    if (conn->target_index != -1 && conn->down.source_closed && !conn->down.any_byte && !atomic_load_i32(&g.stopping))
        target_failed(conn->route, conn->target_index, monotonic_ms());
    target_let_go(conn);
    if (conn->log != nullptr)
        log_close(conn);
}

static void tunnel_worker_end(Worker *worker)
{
    (void)worker;
}

const ConnMode TUNNEL_MODE = {
    CONN_HEAD, tunnel_open, tunnel_start, tunnel_run, tunnel_time_out, tunnel_stop, tunnel_backend_answered,
    tunnel_free, tunnel_worker_end,
};
