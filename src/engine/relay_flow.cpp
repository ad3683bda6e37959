// The two-way raw relay of a connection on its loop, which both modes end in (a tunnel after its
// head, a per-request connection after a 101): each direction moves through a pipe (zero copy)
// or a buffer as far as readiness and its slice allow, and a destination that cannot take more
// stops its source being read.
#include <stdlib.h>
#include <string.h>

#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "engine/slice_limits.h"
#include "engine/worker.h"
#include "transport/relay.h"
#include "transport/splice_relay.h"

// A pipe holds 64 KiB unless resized: one move asks for that.
constexpr size_t PIPE_CHUNK_SIZE = 65536;

// How a flow's slice ended.
enum FlowResult {
    FLOW_WAITING,                // for readiness; an event goes on
    FLOW_SLICE_OVER,             // work is left for the next slice
    FLOW_ENDED,                  // the source ended and everything it gave has been delivered
    FLOW_FAILED,                 // the destination failed, or memory ran out
};

static bool flow_holds(const Flow *flow)
{
    return flow->in_pipe > 0 || flow->buf_start < flow->buf_end;
}

// The source gave bytes: the backend's first ones tell the mode that it works.
static void flow_took_bytes(Conn *conn, Flow *flow)
{
    if (flow->any_byte)
        return;
    flow->any_byte = true;
    if (flow->from->kind == SIDE_BACKEND && conn->mode->backend_answered != nullptr)
        conn->mode->backend_answered(conn);
}

static FlowResult flow_source_ended(Flow *flow)
{
    flow->from_ended = true;
    flow->source_closed = true;
    return FLOW_ENDED;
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
            if (flow->to->kind == SIDE_CLIENT)
                conn->stream.bytes_out += n;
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
    if (flow->to->kind == SIDE_CLIENT)
        cap = client_write_size(&conn->stream, cap);
    long n = conn_side_read(conn, flow->from, flow->buf, cap);
    if (n == CLIENT_RETRY)
        return FLOW_WAITING;
    if (n < 0)
        return flow_source_ended(flow);
    flow_took_bytes(conn, flow);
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
    if (n < 0)
        return flow_source_ended(flow);
    flow_took_bytes(conn, flow);
    flow->in_pipe = (size_t)n;
    if (flow->from->kind == SIDE_CLIENT)
        conn->stream.bytes_in += n;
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
        if (moved >= SLICE_BYTES)
            return FLOW_SLICE_OVER;
        if (flow->from_ended)
            return FLOW_ENDED;
        if (!flow->from->readable) {
            flow_let_go(conn->worker, flow);
            return FLOW_WAITING;
        }
        // A TLS client sent record after record of a bulk transfer (the last read filled a
        // whole one): they leave in full segments, and the client wakes once per segment rather
        // than once per record. A small answer goes out as it is, without the two extra calls.
        if (flow->filled_whole && !flow->corked && flow->to->kind == SIDE_CLIENT && conn->stream.is_tls) {
            set_cork(flow->to->fd, true);
            flow->corked = true;
        }
        FlowResult filled = flow->splice ? flow_fill_pipe(conn, flow) : flow_fill_buffer(conn, flow);
        if (filled == FLOW_WAITING)
            flow_let_go(conn->worker, flow);
        if (filled != FLOW_SLICE_OVER)
            return filled;
        // The stop ends a relay once what its client sent meanwhile has gone on, as the threads
        // end theirs after the read they were waiting in: nothing that came is lost, nothing
        // more is read. Until the client sends, the backend's bytes still reach it.
        if (flow->from->kind == SIDE_CLIENT && flow_holds(flow) && atomic_load_i32(&g.stopping))
            flow->from_ended = true;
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
bool relay_slice(Conn *conn)
{
    // The tunnel's log line names the first status the backend sent, looked at before it moves.
    if (conn->log != nullptr && conn->log->answered_ms == 0 && conn->backend.readable) {
        RelayFirst first = {0, 0};
        if (relay_peek_status(conn->backend.fd, true, &first)) {
            conn->log->record.status = first.status;
            conn->log->answered_ms = first.at_ms;
        }
    }
    FlowResult up = conn->up.from_ended && !flow_holds(&conn->up) ? FLOW_ENDED : flow_run(conn, &conn->up);
    if (up == FLOW_ENDED || up == FLOW_FAILED)
        conn->down.from_ended = true;
    FlowResult down = flow_run(conn, &conn->down);
    if (down == FLOW_ENDED || down == FLOW_FAILED)
        return false;
    if (up == FLOW_SLICE_OVER || down == FLOW_SLICE_OVER)
        worker_queue(conn->worker, conn);
    return true;
}

static void flow_init(Flow *flow, ConnSide *from, ConnSide *to, bool splice)
{
    memset(flow, 0, sizeof *flow);
    flow->from = from;
    flow->to = to;
    flow->splice = splice;
}

void relay_init(Conn *conn, bool splice)
{
    flow_init(&conn->up, &conn->client, &conn->backend, splice);
    flow_init(&conn->down, &conn->backend, &conn->client, splice);
}

void relay_release(Conn *conn)
{
    flow_let_go(conn->worker, &conn->up);
    flow_let_go(conn->worker, &conn->down);
}
