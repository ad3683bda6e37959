// The per-request mode on an event loop: each request head is read, routed and rewritten, its
// body and then the response streamed, and only then is the next request looked at. The rules
// on the bytes are the threads' own (session/exchange); here they are driven by readiness, with
// queues in front of both sockets, and a side whose peer cannot take more is not read.
#include <stdlib.h>
#include <string.h>

#include "core/bounded_copy.h"
#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "engine/conn_mode.h"
#include "engine/slice_limits.h"
#include "engine/worker.h"
#include "http/fixed_answers.h"
#include "http/route_select.h"
#include "session/exchange.h"
#include "transport/backend_connect.h"
#include "transport/relay.h"
#include "transport/settings_snapshot.h"

// Freed exchange records a loop keeps for its next requests.
constexpr int32_t SPARE_EXCHANGES_MAX = 8;
// Room for what one call of the exchange rules hands the client, and an answer behind it.
constexpr size_t TO_CLIENT_SIZE = EXCHANGE_TO_CLIENT_MAX + ERROR_ANSWER_SIZE;
static_assert(BACKEND_FAILED_RESPONSE_LENGTH <= ERROR_ANSWER_SIZE, "a fixed answer fits behind the queue");

// What follows once everything queued for the client has gone out.
enum ExchangeAfter {
    AFTER_NOTHING,               // the exchange goes on
    AFTER_KEEP,                  // the response has ended: the next request
    AFTER_CLOSE,                 // the connection ends
    AFTER_LINGER,                // an answer that ends the connection has been queued
};

// Bytes waiting for a socket: [start, end) of data, which holds capacity bytes while it holds any
// (taken from the loop's stock) and is nullptr otherwise. A TLS write that asked for a retry must
// be repeated with the same length, whatever was queued meanwhile: retry_length holds it.
struct ByteQueue {
    char *data;
    size_t capacity;
    size_t start;
    size_t end;
    size_t retry_length;
};

struct EngineExchange {
    Exchange ex;
    RequestLog log;              // the exchange's
    EngineExchange *next_spare;
    Route *route;                // of the current request, in conn->current
    TargetTries tries;
    ExchangeAfter after;
    bool backend_broken;         // a send failed: the backend gets nothing more this try
    size_t slice_bytes;          // moved in the current slice
    int slice_requests;          // served in the current slice
    ByteQueue up;                // to the backend: EXCHANGE_TO_BACKEND_MAX bytes
    ByteQueue down;              // to the client: TO_CLIENT_SIZE bytes
};

static void request_head_slice(Conn *conn);
static void try_start(Conn *conn, bool after_failed_connect);
static void perreq_slice(Conn *conn);

// ---- the queues the exchange rules write to ----

static ByteQueue empty_queue(size_t capacity)
{
    return {nullptr, capacity, 0, 0, 0};
}

static bool queue_put(Worker *worker, ByteQueue *queue, const char *data, size_t length)
{
    if (queue->capacity - queue->end < length)
        return false;
    if (queue->data == nullptr) {
        queue->data = buffer_stock_take(&worker->buffers, queue->capacity);
        if (queue->data == nullptr)
            return false;
    }
    memcpy(queue->data + queue->end, data, length);
    queue->end += length;
    return true;
}

// The queue holds nothing more: its storage goes back to the loop's stock.
static void queue_empty(Worker *worker, ByteQueue *queue)
{
    buffer_stock_give(&worker->buffers, queue->data, queue->capacity);
    *queue = empty_queue(queue->capacity);
}

static bool sink_to_client(void *context, const char *data, size_t length)
{
    Conn *conn = (Conn *)context;
    return queue_put(conn->worker, &conn->exchange->down, data, length);
}

static bool sink_to_backend(void *context, const char *data, size_t length)
{
    Conn *conn = (Conn *)context;
    EngineExchange *e = conn->exchange;
    if (e->backend_broken)
        return false;
    return queue_put(conn->worker, &e->up, data, length);
}

// The backend socket leaves the loop's set, and the worker's backend pool forgets its record.
static void unwatch_backend(Conn *conn)
{
    worker_pool_forget(conn);
    worker_unwatch(conn->worker, &conn->backend);
}

// A reusable connection stays in the loop's set as one of the worker's idle connections; only
// this worker's requests take it.
static void sink_release_backend(void *context, bool reusable)
{
    Conn *conn = (Conn *)context;
    EngineExchange *e = conn->exchange;
    BackendLink *link = &e->ex.backend;
    // Request bytes it has not taken would begin the next request on it.
    bool all_sent = e->up.start == e->up.end && !e->backend_broken;
    if (reusable && all_sent && link->fd != -1 &&
        worker_pool_give(conn, conn->current, &link->route->targets[link->target_index])) {
        (void)backend_link_hand_over(link);
        return;
    }
    unwatch_backend(conn);
    backend_link_release(link, false);
}

// ---- the record ----

static bool perreq_take_record(Conn *conn)
{
    if (conn->exchange != nullptr)
        return true;
    Worker *worker = conn->worker;
    EngineExchange *e = worker->spare_exchanges;
    if (e != nullptr) {
        worker->spare_exchanges = e->next_spare;
        worker->spare_count--;
    } else {
        e = (EngineExchange *)malloc(sizeof *e);
        if (e == nullptr)
            return false;
    }
    conn->exchange = e;
    const ExchangeSink sink = {conn, sink_to_client, sink_to_backend, sink_release_backend};
    exchange_init(&e->ex, &conn->client_address, conn->stream.is_tls != 0, nullptr, &sink, &e->log,
                  &worker->buffers);
    if (conn->stream.is_tls)
        exchange_set_tls_peer(&e->ex, &conn->stream.peer);
    e->route = nullptr;
    e->after = AFTER_NOTHING;
    e->backend_broken = false;
    e->slice_bytes = 0;
    e->slice_requests = 0;
    e->up = empty_queue(EXCHANGE_TO_BACKEND_MAX);
    e->down = empty_queue(TO_CLIENT_SIZE);
    return true;
}

// The backend connection, if the exchange holds one, closed.
static void drop_backend(Conn *conn)
{
    if (conn->exchange->ex.backend.fd == -1)
        return;
    unwatch_backend(conn);
    backend_link_close(&conn->exchange->ex.backend);
}

// Gives the record back while the connection waits with nothing buffered: an idle kept-alive
// connection holds none.
static void perreq_give_record(Conn *conn)
{
    EngineExchange *e = conn->exchange;
    if (e == nullptr)
        return;
    drop_backend(conn);
    conn->exchange = nullptr;
    Worker *worker = conn->worker;
    exchange_end(&e->ex);
    queue_empty(worker, &e->up);
    queue_empty(worker, &e->down);
    if (worker->spare_count >= SPARE_EXCHANGES_MAX) {
        free(e);
        return;
    }
    e->next_spare = worker->spare_exchanges;
    worker->spare_exchanges = e;
    worker->spare_count++;
}

// The request is over, answered or not: its log line. An HTTP/2 stream's request came rebuilt
// as HTTP/1.1: its line names the protocol the client spoke, and the TLS session of its
// connection.
static void log_end(Conn *conn)
{
    Exchange *ex = &conn->exchange->ex;
    const ClientStream *stream = &conn->stream;
    if (conn->h2_parent != nullptr) {
        stream = &conn->h2_parent->stream;
        if (ex->log->begun)
            copy_bounded(ex->log->record.protocol, sizeof ex->log->record.protocol, "HTTP/2.0", 8);
    }
    request_log_end(ex->log, conn->current, stream, &conn->client_address);
}

static void perreq_free(Conn *conn)
{
    if (conn->exchange != nullptr && conn->current != nullptr)
        log_end(conn);
    perreq_give_record(conn);
    // After a 101 the relay's socket may still be watched through its record; the base closes it.
    worker_pool_forget(conn);
    if (conn->current != nullptr) {
        settings_release(conn->current);
        conn->current = nullptr;
    }
}

static void perreq_worker_end(Worker *worker)
{
    while (worker->spare_exchanges != nullptr) {
        EngineExchange *e = worker->spare_exchanges;
        worker->spare_exchanges = e->next_spare;
        free(e);
    }
    worker->spare_count = 0;
    buffer_stock_end(&worker->buffers);
}

// Waiting for a request that has not begun, the connection has nothing to finish.
static void perreq_stop(Conn *conn)
{
    if (conn->state != CONN_REQUEST_HEAD)
        return;
    const EngineExchange *e = conn->exchange;
    if (e == nullptr || e->ex.client.start == e->ex.client.end)
        conn_close(conn);
}

// ---- answers ----

static void set_timer(Conn *conn, int32_t limit_ms)
{
    if (limit_ms <= 0) {
        timer_heap_cancel(&conn->worker->timers, &conn->timer);
        return;
    }
    if (!timer_heap_set(&conn->worker->timers, &conn->timer, monotonic_ms() + limit_ms))
        conn_close(conn);
}

// Queues an answer that ends the connection behind what the client still has to get.
static void queue_answer(Conn *conn, const char *text, size_t length)
{
    EngineExchange *e = conn->exchange;
    request_log_answer(e->ex.log, text, length);
    drop_backend(conn);
    timer_heap_cancel(&conn->worker->timers, &conn->timer);
    if (!queue_put(conn->worker, &e->down, text, length)) {
        conn_close(conn);
        return;
    }
    e->after = AFTER_LINGER;
    // An answer is a response: what is left of the exchange is its delivery.
    conn->state = CONN_RESPONSE;
    perreq_slice(conn);
}

static void queue_error(Conn *conn, ErrorAnswer answer)
{
    char text[ERROR_ANSWER_SIZE];
    size_t length = error_answer_text(answer, text);
    if (length == 0) {
        conn_close(conn);
        return;
    }
    queue_answer(conn, text, length);
}

// ---- the request head ----

// Back to the loop: until the next event the exchange keeps only what its bytes need, so that a
// connection waiting for its backend costs the request it holds, not the largest one.
static void settle(Conn *conn)
{
    if (conn->exchange != nullptr)
        exchange_settle(&conn->exchange->ex);
}

static void perreq_start(Conn *conn)
{
    conn->state = CONN_REQUEST_HEAD;
    request_head_slice(conn);
    settle(conn);
}

// The accept's snapshot is the first request's until its head is in.
static void perreq_open(Conn *conn)
{
    conn->current = settings_hold(conn->settings);
}

// After the first request: the wait for the next one is bounded by idle_timeout_ms from now,
// the rest of a head that has begun by header_timeout_ms from its first byte.
static void bound_later_head(Conn *conn, bool begun)
{
    if (!conn->first_head_read)
        return;
    set_timer(conn, begun ? conn->current->header_timeout_ms : conn->current->idle_timeout_ms);
}

// The head is in: the settings current now, the checks, the route, then the first try.
static void head_done(Conn *conn)
{
    EngineExchange *e = conn->exchange;
    Exchange *ex = &e->ex;
    // The rest of the request and the response set their own pace.
    timer_heap_cancel(&conn->worker->timers, &conn->timer);
    conn->first_head_read = true;
    ErrorAnswer refusal = ANSWER_BAD_REQUEST;
    Admission admitted = exchange_admit(ex, &conn->current, &e->route, &e->tries, &refusal);
    if (admitted == ADMIT_REFUSED) {
        queue_error(conn, refusal);
        return;
    }
    if (admitted == ADMIT_NO_ROUTE) {
        queue_answer(conn, NO_ROUTE_RESPONSE, NO_ROUTE_RESPONSE_LENGTH);
        return;
    }
    if (admitted == ADMIT_NO_MEMORY) {
        conn_close(conn);
        return;
    }
    try_start(conn, false);
}

static void request_head_slice(Conn *conn)
{
    if (!perreq_take_record(conn)) {
        conn_close(conn);
        return;
    }
    Exchange *ex = &conn->exchange->ex;
    InBuffer *in = &ex->client;
    exchange_head_begin(ex);
    for (int reads = 0;; reads++) {
        HeadStep step = exchange_parse_head(ex);
        if (step == HEAD_STEP_DONE) {
            head_done(conn);
            return;
        }
        if (step != HEAD_STEP_MORE) {
            queue_error(conn, exchange_head_answer(step));
            return;
        }
        exchange_compact_client(ex);
        bool idle = in->start == in->end;
        // Between requests the connection is idle: a stop ends it at once.
        if (idle && atomic_load_i32(&g.stopping)) {
            conn_close(conn);
            return;
        }
        if (!conn->client.readable || reads == HEAD_READS_PER_SLICE)
            break;
        if (!exchange_client_room(ex)) {
            conn_close(conn);
            return;
        }
        long n = conn_side_read(conn, &conn->client, ex->client_buf + in->end, REQUEST_HEAD_LIMIT - (in->end - in->start));
        if (n == CLIENT_RETRY)
            break;
        if (n < 0) {
            conn_close(conn);
            return;
        }
        in->end += (size_t)n;
        if (idle) {
            bound_later_head(conn, true);
            if (conn->state == CONN_CLOSED)
                return;
        }
    }
    if (conn->client.readable) {
        worker_queue(conn->worker, conn);
        return;
    }
    if (in->start == in->end)
        perreq_give_record(conn);
}

// ---- a try ----

// The request goes out on the connection the link holds, watched by the loop.
static void request_out(Conn *conn)
{
    EngineExchange *e = conn->exchange;
    Exchange *ex = &e->ex;
    exchange_try_begin(ex);
    queue_empty(conn->worker, &e->up);
    e->backend_broken = false;
    if (!exchange_send_request(ex)) {
        // A head that does not fit the rewrite is a failure of this try, as with the threads.
        if (exchange_may_retry(ex)) {
            unwatch_backend(conn);
            backend_link_fail(&ex->backend, &e->tries);
            try_start(conn, false);
            return;
        }
        unwatch_backend(conn);
        exchange_count_failure(ex, &e->tries);
        queue_answer(conn, BACKEND_FAILED_RESPONSE, BACKEND_FAILED_RESPONSE_LENGTH);
        return;
    }
    // Until the response's first byte, from the last request bytes sent.
    set_timer(conn, conn->current->response_timeout_ms);
    if (conn->state == CONN_CLOSED)
        return;
    conn->state = ex->facts.complete ? CONN_RESPONSE : CONN_REQUEST_BODY;
    perreq_slice(conn);
}

// The try's new connection failed: its target is not tried again for this request.
static void connect_failed(Conn *conn)
{
    EngineExchange *e = conn->exchange;
    timer_heap_cancel(&conn->worker->timers, &conn->timer);
    unwatch_backend(conn);
    backend_link_fail(&e->ex.backend, &e->tries);
    try_start(conn, true);
}

static void connected(Conn *conn)
{
    EngineExchange *e = conn->exchange;
    timer_heap_cancel(&conn->worker->timers, &conn->timer);
    if (!conn_connect_finish(conn, &e->route->targets[e->ex.backend.target_index])) {
        connect_failed(conn);
        return;
    }
    backend_link_count_hit(e->route, e->ex.backend.target_index, &e->tries);
    request_out(conn);
}

// The next try: a kept connection of the target the balance chooses when the tries still allow
// one, else a new connection, whose connect goes on in CONN_TRY_CONNECT; after a failed connect
// the next targets get new connections, as with the threads. Every target is tried at most once
// and a kept connection only first, so the tries end.
static void try_start(Conn *conn, bool after_failed_connect)
{
    EngineExchange *e = conn->exchange;
    Exchange *ex = &e->ex;
    Route *route = e->route;
    for (bool may_take = !after_failed_connect;; may_take = false) {
        exchange_rewind(ex);
        long long now = monotonic_ms();
        int32_t target_index = target_next(route, conn->client_address.text, &e->tries, now);
        if (target_index == -1) {
            // Every failed connect has counted as an error of its target.
            queue_answer(conn, BACKEND_FAILED_RESPONSE, BACKEND_FAILED_RESPONSE_LENGTH);
            return;
        }
        // The worker's own idle connection, or a new one: never one of another worker.
        if (may_take && e->tries.may_reuse && worker_pool_take(conn, &route->targets[target_index])) {
            backend_link_attach(&ex->backend, route, target_index, conn->backend.fd, true);
            backend_link_count_hit(route, target_index, &e->tries);
            request_out(conn);
            return;
        }
        ConnectStart started = conn_connect_target(conn, route, target_index, &e->tries, now);
        if (started == CONNECT_FAILED)
            continue;
        backend_link_attach(&ex->backend, route, target_index, conn->backend.fd, false);
        conn->state = CONN_TRY_CONNECT;
        if (started == CONNECT_DONE)
            connected(conn);
        else
            (void)conn_connect_bound(conn, &e->tries, now);
        return;
    }
}

// ---- the body and the response ----

// What is queued, then the bytes in [from->start, from->end) of buffer, into out; their length.
// Either may be empty, its storage not held.
static size_t queued_copy(char *out, const ByteQueue *queue, const char *buffer, const InBuffer *from)
{
    size_t queued = queue->end - queue->start;
    if (queued > 0)
        memcpy(out, queue->data + queue->start, queued);
    if (from->end > from->start)
        memcpy(out + queued, buffer + from->start, from->end - from->start);
    return queued + (from->end - from->start);
}

// What the backend's state means for the connection, as with the threads.
static void follow_verdict(Conn *conn, ExchangeVerdict verdict)
{
    EngineExchange *e = conn->exchange;
    Exchange *ex = &e->ex;
    switch (verdict) {
    case VERDICT_RETRY:
        timer_heap_cancel(&conn->worker->timers, &conn->timer);
        unwatch_backend(conn);
        backend_link_fail(&ex->backend, &e->tries);
        try_start(conn, false);
        return;
    case VERDICT_BACKEND_FAILED:
        unwatch_backend(conn);
        exchange_count_failure(ex, &e->tries);
        queue_answer(conn, BACKEND_FAILED_RESPONSE, BACKEND_FAILED_RESPONSE_LENGTH);
        return;
    case VERDICT_BAD_RESPONSE:
        queue_error(conn, ANSWER_BAD_RESPONSE);
        return;
    case VERDICT_BAD_REQUEST:
        queue_error(conn, ANSWER_BAD_REQUEST);
        return;
    case VERDICT_UPGRADE:
        break;
    case VERDICT_CLOSE:
        drop_backend(conn);
        e->after = AFTER_CLOSE;
        perreq_slice(conn);
        return;
    }
    // After a 101: what each side sent after its head goes to the other, then the raw relay,
    // which keeps no time limit.
    timer_heap_cancel(&conn->worker->timers, &conn->timer);
    const InBuffer *from = &ex->from_backend;
    const InBuffer *client = &ex->client;
    size_t down_length = (e->down.end - e->down.start) + (from->end - from->start);
    size_t up_length = (e->up.end - e->up.start) + (client->end - client->start);
    conn->down.buf = (char *)malloc(down_length > RELAY_CHUNK_SIZE ? down_length : RELAY_CHUNK_SIZE);
    conn->up.buf = (char *)malloc(up_length > RELAY_CHUNK_SIZE ? up_length : RELAY_CHUNK_SIZE);
    if (conn->down.buf == nullptr || conn->up.buf == nullptr) {
        conn_close(conn);
        return;
    }
    conn->down.buf_end = queued_copy(conn->down.buf, &e->down, ex->backend_buf, from);
    conn->up.buf_end = queued_copy(conn->up.buf, &e->up, ex->client_buf, client);
    // The log has the switch; what the relay carries after it is the new protocol's.
    log_end(conn);
    // The connection is the relay's now; the record goes without closing it.
    (void)backend_link_hand_over(&ex->backend);
    perreq_give_record(conn);
    conn_relay_start(conn);
}

// Delivers what is queued for the backend; a failure drops it, and the backend's answer or close
// shows at the next read from it.
static void flush_up(Conn *conn)
{
    EngineExchange *e = conn->exchange;
    while (e->up.start < e->up.end && conn->backend.fd != -1 && conn->backend.writable) {
        long n = conn_side_write(conn, &conn->backend, e->up.data + e->up.start, e->up.end - e->up.start);
        if (n == CLIENT_RETRY)
            return;
        if (n < 0) {
            e->backend_broken = true;
            break;
        }
        e->up.start += (size_t)n;
        e->slice_bytes += (size_t)n;
    }
    if (e->up.start == e->up.end || e->backend_broken)
        queue_empty(conn->worker, &e->up);
}

// Delivers what is queued for the client; false when the connection has ended.
static bool flush_down(Conn *conn)
{
    EngineExchange *e = conn->exchange;
    while (e->down.start < e->down.end && conn->client.writable) {
        size_t length = e->down.retry_length > 0 ? e->down.retry_length : e->down.end - e->down.start;
        long n = conn_side_write(conn, &conn->client, e->down.data + e->down.start, length);
        if (n == CLIENT_RETRY) {
            e->down.retry_length = length;
            return true;
        }
        e->down.retry_length = 0;
        if (n < 0) {
            conn_close(conn);
            return false;
        }
        e->down.start += (size_t)n;
        e->slice_bytes += (size_t)n;
    }
    if (e->down.start == e->down.end)
        queue_empty(conn->worker, &e->down);
    return true;
}

// Once the client has everything: the next request, the close, or the answer's lingering close
// (also after a response that ends the connection while the client may still be sending).
static void follow_after(Conn *conn)
{
    EngineExchange *e = conn->exchange;
    ExchangeAfter after = e->after;
    e->after = AFTER_NOTHING;
    log_end(conn);
    if (after == AFTER_LINGER) {
        conn_answer(conn, nullptr, 0);
        return;
    }
    size_t linger = after == AFTER_CLOSE ? exchange_linger_bytes(&e->ex) : 0;
    if (linger > 0) {
        conn_linger(conn, linger);
        return;
    }
    if (after == AFTER_CLOSE || atomic_load_i32(&g.stopping)) {
        conn_close(conn);
        return;
    }
    conn->state = CONN_REQUEST_HEAD;
    Exchange *ex = &e->ex;
    bound_later_head(conn, ex->client.start != ex->client.end);
    if (conn->state == CONN_CLOSED)
        return;
    // A pipelined batch gets its next request in a later slice once this one has served enough.
    if (++e->slice_requests >= REQUESTS_PER_SLICE || e->slice_bytes >= SLICE_BYTES) {
        worker_queue(conn->worker, conn);
        return;
    }
    request_head_slice(conn);
}

// One read of the request body, passed on; false when the connection goes another way.
static bool take_body(Conn *conn)
{
    EngineExchange *e = conn->exchange;
    Exchange *ex = &e->ex;
    exchange_compact_client(ex);
    if (!exchange_client_room(ex)) {
        conn_close(conn);
        return false;
    }
    long n = conn_side_read(conn, &conn->client, ex->client_buf + ex->client.end, CLIENT_BUF_SIZE - ex->client.end);
    if (n == CLIENT_RETRY)
        return true;
    if (n < 0) {
        conn_close(conn);
        return false;
    }
    ex->client.end += (size_t)n;
    e->slice_bytes += (size_t)n;
    if (!exchange_forward_body(ex)) {
        follow_verdict(conn, exchange_body_broken(ex));
        return false;
    }
    if (ex->facts.complete && conn->state == CONN_REQUEST_BODY)
        conn->state = CONN_RESPONSE;
    // The backend's time to answer runs from the last request bytes it was sent.
    if (!ex->state.any_byte)
        set_timer(conn, conn->current->response_timeout_ms);
    return conn->state != CONN_CLOSED;
}

// One read of the response, passed on; false when the connection goes another way.
static bool take_response(Conn *conn)
{
    EngineExchange *e = conn->exchange;
    Exchange *ex = &e->ex;
    InBuffer *in = &ex->from_backend;
    if (!exchange_backend_room(ex)) {
        conn_close(conn);
        return false;
    }
    long n = conn_side_read(conn, &conn->backend, ex->backend_buf + in->end, BACKEND_BUF_SIZE - in->end);
    if (n == CLIENT_RETRY)
        return true;
    if (n < 0) {
        follow_verdict(conn, exchange_backend_ended(ex));
        return false;
    }
    if (!ex->state.any_byte) {
        timer_heap_cancel(&conn->worker->timers, &conn->timer);
        backend_link_answered(&ex->backend);
    }
    ex->state.any_byte = true;
    in->end += (size_t)n;
    e->slice_bytes += (size_t)n;
    bool fail = false;
    if (!exchange_take_response(ex, &fail)) {
        follow_verdict(conn, exchange_stopped(ex, fail));
        return false;
    }
    if (ex->state.done) {
        e->after = exchange_finish(ex) ? AFTER_KEEP : AFTER_CLOSE;
        if (e->after == AFTER_CLOSE)
            drop_backend(conn);
        return true;
    }
    exchange_compact_backend(ex);
    return true;
}

// Moves the body and the response as far as readiness and the slice allow. The client is read
// only while the backend has taken all of its body so far, and the backend only while the client
// has taken all of the response so far.
static void perreq_slice(Conn *conn)
{
    EngineExchange *e = conn->exchange;
    for (;;) {
        flush_up(conn);
        if (!flush_down(conn))
            return;
        if (e->down.start < e->down.end)
            return;
        if (e->after != AFTER_NOTHING) {
            follow_after(conn);
            return;
        }
        if (e->slice_bytes >= SLICE_BYTES) {
            worker_queue(conn->worker, conn);
            return;
        }
        const Exchange *ex = &e->ex;
        bool body = !ex->facts.complete && e->up.start == e->up.end && conn->client.readable;
        bool response = conn->backend.fd != -1 && conn->backend.readable;
        if (!body && !response)
            return;
        if (body && !take_body(conn))
            return;
        if (response && conn->backend.fd != -1 && !take_response(conn))
            return;
    }
}

// ---- the mode's operations ----

static void perreq_run(Conn *conn)
{
    if (conn->exchange != nullptr) {
        conn->exchange->slice_bytes = 0;
        conn->exchange->slice_requests = 0;
    }
    switch (conn->state) {
    case CONN_REQUEST_HEAD:
        request_head_slice(conn);
        break;
    case CONN_TRY_CONNECT:
        if (conn->backend.writable || conn->backend.readable)
            connected(conn);
        break;
    case CONN_REQUEST_BODY:
    case CONN_RESPONSE:
        perreq_slice(conn);
        break;
    default:
        break;
    }
    settle(conn);
}

static void perreq_time_out(Conn *conn)
{
    EngineExchange *e = conn->exchange;
    switch (conn->state) {
    case CONN_REQUEST_HEAD:
        // A head that has begun gets the 408; a wait for one that has not just ends.
        if (e != nullptr && e->ex.client.start != e->ex.client.end)
            queue_error(conn, ANSWER_HEAD_TIMEOUT);
        else
            conn_close(conn);
        break;
    case CONN_TRY_CONNECT:
        connect_failed(conn);
        break;
    case CONN_REQUEST_BODY:
    case CONN_RESPONSE:
        // No byte of the response within response_timeout_ms: the backend connection, which
        // may still answer late, is dropped.
        if (!e->ex.state.any_byte)
            queue_error(conn, ANSWER_GATEWAY_TIMEOUT);
        break;
    default:
        conn_close(conn);
        break;
    }
    settle(conn);
}

const ConnMode PERREQ_MODE = {
    CONN_REQUEST_HEAD, perreq_open, perreq_start, perreq_run, perreq_time_out, perreq_stop,
    // After a 101 the relay's bytes are the new protocol's: the answer has shown that the backend works.
    nullptr,
    perreq_free, perreq_worker_end,
};
