// HTTP/2 connections on an event loop: the socket (and TLS) are read into the session and the
// session's frames written out as readiness allows; each stream's exchange runs in a record of
// its own in the per-request states, its "client" being the stream (session/h2_session.h).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "engine/conn_mode.h"
#include "engine/worker.h"
#include "session/h2_session.h"
#include "transport/send_batch.h"

// Socket bytes read into the session at once (on the loop's stack: the session takes them
// before the read returns, so an idle connection holds no read buffer), and the frames gathered
// for one write (allocated while frames wait or streams are open, so an idle connection holds
// no write buffer either).
constexpr size_t H2_READ_SIZE = 16384;
constexpr size_t H2_WRITE_SIZE = 16384;
// Bytes a connection moves in a slice before the loop turns to its other connections.
constexpr size_t H2_SLICE_BYTES = (size_t)256 << 10;

static const char CLIENT_PREFACE[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t CLIENT_PREFACE_LENGTH = sizeof CLIENT_PREFACE - 1;

// What the connection's timer bounds: until the first stream the accept's header_timeout_ms
// (set at the accept); later a header block that has not ended, by header_timeout_ms from its
// start, or a wait with no stream open, by idle_timeout_ms.
enum H2Wait { WAIT_FIRST_STREAM, WAIT_HEADER_BLOCK, WAIT_IDLE, WAIT_STREAMS };

struct H2Conn {
    H2Session session;
    H2Wait waiting;
    uint32_t waiting_since_block; // the session's blocks_begun when the timer was set
    // The session's output not yet copied: valid until its next call.
    const uint8_t *pending;
    size_t pending_length;
    // Bytes for the socket: [out_start, out_end). A TLS write that asked for a retry is
    // repeated with the same length.
    size_t out_start;
    size_t out_end;
    size_t retry_length;
    uint8_t *out;                // H2_WRITE_SIZE bytes, or nullptr
    // With TLS, beside out: the records of a round, sent together (transport/send_batch.h).
    SendBatch *batch;
};

// ---- the streams' records ----

static long stream_side_read(Conn *conn, void *buf, size_t cap);
static long stream_side_write(Conn *conn, const void *buf, size_t len);
static void stream_side_over(Conn *conn);

// A stream's record is a per-request connection whose client side is the stream.
static const SideOps STREAM_SIDE = {stream_side_read, stream_side_write, stream_side_over};

static bool stream_open(void *context, H2Stream *stream)
{
    Conn *conn = (Conn *)context;
    if (atomic_load_i32(&g.stopping))
        return false;
    Conn *record = conn_open_stream(conn, &PERREQ_MODE, &STREAM_SIDE);
    if (record == nullptr)
        return false;
    record->h2_stream = stream;
    stream->owner = record;
    // The accept's limit is met; what bounds the connection from here follows its streams.
    H2Conn *h2 = conn->h2;
    if (h2->waiting == WAIT_FIRST_STREAM) {
        timer_heap_cancel(&conn->worker->timers, &conn->timer);
        h2->waiting = WAIT_STREAMS;
    }
    return true;
}

static void stream_ready(void *context, H2Stream *stream)
{
    (void)context;
    Conn *record = (Conn *)stream->owner;
    record->client.readable = true;
    record->client.writable = true;
    worker_queue(record->worker, record);
}

static void stream_closed(void *context, H2Stream *stream)
{
    (void)context;
    Conn *record = (Conn *)stream->owner;
    stream->owner = nullptr;
    record->h2_stream = nullptr;
    conn_close(record);
}

static long stream_side_read(Conn *conn, void *buf, size_t cap)
{
    if (conn->h2_stream == nullptr)
        return CLIENT_END;
    long n = h2_stream_read(conn->h2_stream, (char *)buf, cap);
    // The window update it earned goes out with the connection's next write.
    if (n > 0)
        worker_queue(conn->worker, conn->h2_parent);
    return n;
}

static long stream_side_write(Conn *conn, const void *buf, size_t len)
{
    if (conn->h2_stream == nullptr)
        return CLIENT_END;
    long n = h2_stream_write(conn->h2_stream, (const char *)buf, len);
    if (n != CLIENT_RETRY)
        worker_queue(conn->worker, conn->h2_parent);
    return n;
}

// A stream's record has ended: its stream learns it.
static void stream_side_over(Conn *conn)
{
    if (conn->h2_stream == nullptr)
        return;
    h2_stream_exchange_over(conn->h2_stream);
    conn->h2_stream = nullptr;
    worker_queue(conn->worker, conn->h2_parent);
}

// ---- the connection ----

static void h2_run(Conn *conn);

// A client that does not speak HTTP/2 is served by the per-request mode from here on.
static void serve_http1(Conn *conn)
{
    conn->mode = &PERREQ_MODE;
    PERREQ_MODE.start(conn);
}

static void h2_start(Conn *conn)
{
    // Nothing pending or gathered, no write buffer, the accept's limit running.
    H2Conn *h2 = (H2Conn *)calloc(1, sizeof *h2);
    if (h2 == nullptr) {
        conn_close(conn);
        return;
    }
    h2->waiting = WAIT_FIRST_STREAM;
    const H2Hooks hooks = {conn, stream_open, stream_ready, stream_closed};
    if (!h2_session_start(&h2->session, &conn->settings->http2, &hooks)) {
        free(h2);
        conn_close(conn);
        return;
    }
    conn->h2 = h2;
    conn->state = CONN_H2;
    atomic_add_i64(&g.h2_connections_active, 1);
    atomic_add_i64(&g.h2_connections_total, 1);
    h2_run(conn);
}

// A plain client that begins with the preface speaks HTTP/2; any other byte is HTTP/1.1, read
// as always. The bytes stay in the socket for whichever reads them.
static void h2_preface_slice(Conn *conn)
{
    char first[CLIENT_PREFACE_LENGTH];
    ssize_t n = recv(conn->client.fd, first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) {
        worker_queue(conn->worker, conn);
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        conn->client.readable = false;
        return;
    }
    if (n <= 0) {
        conn_close(conn);
        return;
    }
    if (memcmp(first, CLIENT_PREFACE, (size_t)n) != 0) {
        serve_http1(conn);
        return;
    }
    // A part of the preface: the rest comes with a later event.
    if ((size_t)n < CLIENT_PREFACE_LENGTH) {
        conn->client.readable = false;
        return;
    }
    h2_start(conn);
}

static bool batch_waits(const H2Conn *h2)
{
    return h2->batch != nullptr && !send_batch_empty(h2->batch);
}

// The write buffer, taken when frames are due.
static bool take_out(H2Conn *h2)
{
    h2->out = (uint8_t *)malloc(H2_WRITE_SIZE);
    return h2->out != nullptr;
}

// Over TLS, once a round has more frames than one record carries (a transfer), the records go
// to the batch and out together from then on. Small answers fill one record a round and need no
// batch; without memory for one, each record goes out by itself as before.
static void batch_large_writes(Conn *conn)
{
    H2Conn *h2 = conn->h2;
    // A record the library holds for a retry goes out by itself first.
    if (!conn->stream.is_tls || h2->batch != nullptr || h2->retry_length > 0 || h2->out_end < H2_WRITE_SIZE)
        return;
    h2->batch = (SendBatch *)malloc(sizeof *h2->batch);
    if (h2->batch == nullptr)
        return;
    send_batch_init(h2->batch);
    client_stream_batch_writes(&conn->stream, h2->batch);
}

static void free_buffers(Conn *conn)
{
    H2Conn *h2 = conn->h2;
    client_stream_batch_writes(&conn->stream, nullptr);
    free(h2->batch);
    h2->batch = nullptr;
    free(h2->out);
    h2->out = nullptr;
}

// A connection with no stream open and nothing left to write gives its write buffers back.
static void release_out(Conn *conn)
{
    const H2Conn *h2 = conn->h2;
    if (h2->out == nullptr || h2->out_start < h2->out_end || h2->retry_length > 0 || batch_waits(h2) ||
        h2->session.open_streams > 0)
        return;
    free_buffers(conn);
}

// Gathers the session's frames and writes them; false when the connection has closed.
static bool write_frames(Conn *conn, size_t *moved)
{
    H2Conn *h2 = conn->h2;
    for (;;) {
        while (h2->out_end < H2_WRITE_SIZE) {
            if (h2->pending_length == 0)
                h2->pending_length = h2_session_output(&h2->session, &h2->pending);
            if (h2->pending_length == 0)
                break;
            if (h2->out == nullptr && !take_out(h2)) {
                conn_close(conn);
                return false;
            }
            size_t take = H2_WRITE_SIZE - h2->out_end;
            if (take > h2->pending_length)
                take = h2->pending_length;
            memcpy(h2->out + h2->out_end, h2->pending, take);
            h2->out_end += take;
            h2->pending += take;
            h2->pending_length -= take;
        }
        if (h2->out_start == h2->out_end || !conn->client.writable)
            return true;
        batch_large_writes(conn);
        size_t length = h2->retry_length > 0 ? h2->retry_length : h2->out_end - h2->out_start;
        long n = conn_side_write(conn, &conn->client, h2->out + h2->out_start, length);
        if (n == CLIENT_RETRY) {
            h2->retry_length = length;
            return true;
        }
        h2->retry_length = 0;
        if (n < 0) {
            conn_close(conn);
            return false;
        }
        h2->out_start += (size_t)n;
        *moved += (size_t)n;
        if (h2->out_start < h2->out_end)
            memmove(h2->out, h2->out + h2->out_start, h2->out_end - h2->out_start);
        h2->out_end -= h2->out_start;
        h2->out_start = 0;
        if (*moved >= H2_SLICE_BYTES)
            return true;
    }
}

// The frames written, then the records they made in one send; false when the connection has
// closed. What the socket does not take waits for its room.
static bool flush_out(Conn *conn, size_t *moved)
{
    if (!write_frames(conn, moved))
        return false;
    if (!batch_waits(conn->h2) || !conn->client.writable)
        return true;
    long n = client_flush_now(&conn->stream);
    if (n == CLIENT_RETRY)
        conn_side_blocked(conn, &conn->client, false);
    if (n < 0) {
        conn_close(conn);
        return false;
    }
    return true;
}

// After the first stream: a header block that has not ended is bounded by header_timeout_ms,
// a connection with no stream open by idle_timeout_ms, each from when it began.
static void follow_timer(Conn *conn)
{
    H2Conn *h2 = conn->h2;
    if (h2->waiting == WAIT_FIRST_STREAM)
        return;
    const H2Session *session = &h2->session;
    H2Wait now = session->block_open ? WAIT_HEADER_BLOCK : session->open_streams == 0 ? WAIT_IDLE : WAIT_STREAMS;
    // A block, or a stream, begun since the timer was set restarts what it bounds.
    if (now == h2->waiting && session->blocks_begun == h2->waiting_since_block)
        return;
    h2->waiting = now;
    h2->waiting_since_block = session->blocks_begun;
    int32_t limit = now == WAIT_HEADER_BLOCK ? conn->current->header_timeout_ms
                    : now == WAIT_IDLE       ? conn->current->idle_timeout_ms
                                             : 0;
    if (limit <= 0) {
        timer_heap_cancel(&conn->worker->timers, &conn->timer);
        return;
    }
    if (!timer_heap_set(&conn->worker->timers, &conn->timer, monotonic_ms() + limit))
        conn_close(conn);
}

static void h2_run(Conn *conn)
{
    H2Conn *h2 = conn->h2;
    uint8_t in[H2_READ_SIZE];
    size_t moved = 0;
    for (;;) {
        if (!flush_out(conn, &moved))
            return;
        bool backlog = h2->out_start < h2->out_end || h2->pending_length > 0 || batch_waits(h2);
        if (!backlog && h2_session_over(&h2->session)) {
            conn_close(conn);
            return;
        }
        if (moved >= H2_SLICE_BYTES) {
            worker_queue(conn->worker, conn);
            return;
        }
        // A client that does not take what the proxy sends is not read: its frames would make
        // the session queue more.
        if (backlog || !conn->client.readable || h2->session.failed)
            break;
        long n = conn_side_read(conn, &conn->client, in, sizeof in);
        if (n == CLIENT_RETRY)
            continue;
        if (n < 0) {
            conn_close(conn);
            return;
        }
        moved += (size_t)n;
        // A violation leaves its GOAWAY in the output; the connection ends once it is out.
        (void)h2_session_receive(&h2->session, in, (size_t)n);
    }
    release_out(conn);
    follow_timer(conn);
}

static void h2_time_out(Conn *conn)
{
    if (conn->state != CONN_H2) {
        conn_close(conn);
        return;
    }
    // No stream, or no end of a header block, within its limit: GOAWAY, then the close once the
    // streams taken have finished.
    H2Conn *h2 = conn->h2;
    h2_session_go_away(&h2->session);
    h2_run(conn);
    if (conn->state != CONN_CLOSED && h2->session.open_streams == 0)
        conn_close(conn);
}

// The stop: GOAWAY, the open streams finish.
static void h2_stop(Conn *conn)
{
    h2_session_go_away(&conn->h2->session);
    h2_run(conn);
}

static void h2_free(Conn *conn)
{
    H2Conn *h2 = conn->h2;
    for (H2Stream *stream = h2->session.streams; stream != nullptr; stream = stream->next) {
        Conn *record = (Conn *)stream->owner;
        if (record == nullptr)
            continue;
        stream->owner = nullptr;
        record->h2_stream = nullptr;
        conn_close(record);
    }
    h2_session_end(&h2->session);
    // Before the close notification, which goes at once.
    free_buffers(conn);
    free(h2);
    conn->h2 = nullptr;
    atomic_add_i64(&g.h2_connections_active, -1);
}

// ---- the mode's operations ----

// The per-request mode's hold on the accept's snapshot, for either protocol.
static void h2_mode_open(Conn *conn)
{
    PERREQ_MODE.open(conn);
}

// After the TLS handshake: the client's ALPN choice decides.
static void h2_mode_start(Conn *conn)
{
    if (client_stream_chose_h2(&conn->stream))
        h2_start(conn);
    else
        serve_http1(conn);
}

static void h2_mode_run(Conn *conn)
{
    if (conn->state == CONN_H2_PREFACE)
        h2_preface_slice(conn);
    else if (conn->state == CONN_H2)
        h2_run(conn);
}

// Before its first byte a client has nothing to finish; an HTTP/2 one gets GOAWAY.
static void h2_mode_stop(Conn *conn)
{
    if (conn->h2 != nullptr)
        h2_stop(conn);
    else if (conn->state == CONN_H2_PREFACE)
        conn_close(conn);
}

static void h2_mode_free(Conn *conn)
{
    if (conn->h2 != nullptr)
        h2_free(conn);
    PERREQ_MODE.free(conn);
}

// The per-request mode's spares are its own to free.
static void h2_mode_worker_end(Worker *worker)
{
    (void)worker;
}

const ConnMode H2_MODE = {
    CONN_H2_PREFACE, h2_mode_open, h2_mode_start, h2_mode_run, h2_time_out, h2_mode_stop, nullptr, h2_mode_free,
    h2_mode_worker_end,
};
