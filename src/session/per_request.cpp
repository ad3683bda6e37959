// The per-request exchange on a connection thread. It carries one exchange at a time: it reads a
// request head, routes and rewrites it, streams the body and then the response, and only then
// looks at the next request, which waits in the buffer meanwhile (pipelining). Bytes pass through
// bounded buffers as they arrive; no body is ever held whole. A 101 answer to an upgrade request
// hands the connection to the raw relay. The rules on the bytes are session/exchange's; here the
// thread waits for the sockets and writes at once.
#include "session/per_request.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "http/fixed_answers.h"
#include "session/backend_link.h"
#include "session/error_answer.h"
#include "session/exchange.h"
#include "transport/deadline.h"
#include "transport/relay.h"
#include "transport/settings_snapshot.h"

struct PerRequestSession {
    ClientStream *stream;
    const ClientAddress *client;
    Settings *settings;          // held; the current snapshot from each request's start on
    // The exchange's buffers: a connection thread serves one exchange, so they are taken once and
    // kept (it never settles), and the scratch ones come back from the spares.
    BufferStock stock;
    Exchange ex;
    // TLS: the session may hold decrypted bytes that no poll of the socket would show.
    bool client_may_hold;
    // The first head is bounded from the accept on (the session set the deadline); each later
    // one from its first byte.
    bool first_head_read;
    bool head_bounded;           // the deadline of the head that has begun is set
    int32_t idle_limit_ms;       // plain: the client socket's receive time-out; 0 while none is set
    short client_wait_events;
};

enum HeadRead { HEAD_READ, HEAD_CLOSED, HEAD_REFUSED, HEAD_TIMED_OUT };

enum ExchangeEnd {
    EXCHANGE_KEEP,               // the response ended; the connection takes the next request
    EXCHANGE_CLOSE,              // the connection ends
    EXCHANGE_RETRY,              // the try failed before any answer; the request may go out again
};

// The exchange's bytes go out at once, blocking.
static bool sink_to_client(void *context, const char *data, size_t length)
{
    PerRequestSession *s = (PerRequestSession *)context;
    return client_write_all(s->stream, data, length);
}

static bool sink_to_backend(void *context, const char *data, size_t length)
{
    PerRequestSession *s = (PerRequestSession *)context;
    return send_all(s->ex.backend.fd, data, length);
}

static void sink_release_backend(void *context, bool reusable)
{
    PerRequestSession *s = (PerRequestSession *)context;
    backend_link_release(&s->ex.backend, reusable);
}

// ---- the client side ----

// One read into the free end of the client buffer, at most cap bytes.
static long read_client(PerRequestSession *s, size_t cap)
{
    if (!exchange_client_room(&s->ex))
        return CLIENT_END;
    long n = client_read(s->stream, s->ex.client_buf + s->ex.client.end, cap);
    if (n > 0) {
        s->ex.client.end += (size_t)n;
        s->client_may_hold = s->stream->is_tls && !s->stream->read_drained;
        s->client_wait_events = POLLIN;
    } else if (n == CLIENT_RETRY) {
        s->client_may_hold = false;
        s->client_wait_events = s->stream->is_tls ? s->stream->retry_events : (short)POLLIN;
    }
    return n;
}

// After the first request: the wait for the next one is bounded by idle_timeout_ms, the rest of
// a head that has begun by header_timeout_ms from its first byte.
static void bound_later_head(PerRequestSession *s)
{
    ClientStream *stream = s->stream;
    if (!s->first_head_read)
        return;
    if (s->ex.client.start == s->ex.client.end) {
        s->head_bounded = false;
        if (stream->is_tls) {
            // Set once per wait: record bytes that decrypt to nothing yet must not extend it.
            if (!deadline_is_set(stream->read_deadline))
                stream->read_deadline = deadline_after(monotonic_ms(), s->settings->idle_timeout_ms);
            return;
        }
        // A plain socket waits in one blocking receive that the kernel bounds, rather than in a
        // poll before a receive: one system call per request instead of three.
        // Set again only when a reload changed the limit.
        stream->read_deadline = DEADLINE_NONE;
        if (s->idle_limit_ms != s->settings->idle_timeout_ms) {
            set_receive_timeout(stream->fd, s->settings->idle_timeout_ms);
            s->idle_limit_ms = s->settings->idle_timeout_ms;
        }
    } else if (!s->head_bounded) {
        stream->read_deadline = deadline_after(monotonic_ms(), s->settings->header_timeout_ms);
        s->head_bounded = true;
    }
}

static bool deadline_passed(const ClientStream *stream)
{
    return deadline_is_set(stream->read_deadline) && monotonic_ms() >= stream->read_deadline.at_ms;
}

// HEAD_REFUSED with the parser's step in *refused.
static HeadRead read_request_head(PerRequestSession *s, HeadStep *refused)
{
    InBuffer *in = &s->ex.client;
    for (;;) {
        HeadStep step = exchange_parse_head(&s->ex);
        if (step == HEAD_STEP_DONE) {
            // The rest of the request and the response set their own pace.
            s->stream->read_deadline = DEADLINE_NONE;
            s->first_head_read = true;
            s->head_bounded = false;
            return HEAD_READ;
        }
        if (step != HEAD_STEP_MORE) {
            *refused = step;
            return HEAD_REFUSED;
        }
        exchange_compact_client(&s->ex);
        bound_later_head(s);
        // Between requests the connection is idle: a stop may end it at once.
        bool idle = in->start == in->end;
        if (idle && !session_enter_idle(s->stream->session))
            return HEAD_CLOSED;
        long n = read_client(s, REQUEST_HEAD_LIMIT - (in->end - in->start));
        if (idle && !session_leave_idle(s->stream->session))
            return HEAD_CLOSED;
        if (n == CLIENT_END)
            return in->start != in->end && deadline_passed(s->stream) ? HEAD_TIMED_OUT : HEAD_CLOSED;
        if (n == CLIENT_RETRY)
            client_wait_retry(s->stream);
    }
}

// ---- answers ----

// The proxy's own answers, which end the connection; the log notes each.
static void answer_fixed(PerRequestSession *s, const char *text, size_t length)
{
    request_log_answer(s->ex.log, text, length);
    final_answer_write(s->stream, text, length);
}

static void answer_error(PerRequestSession *s, ErrorAnswer answer)
{
    char text[ERROR_ANSWER_SIZE];
    size_t length = error_answer_text(answer, text);
    if (length > 0)
        answer_fixed(s, text, length);
}

// ---- the exchange ----

// Milliseconds left until deadline for poll: -1 for none, 0 once it has passed.
static int poll_timeout(Deadline deadline)
{
    if (!deadline_is_set(deadline))
        return -1;
    long long left = deadline.at_ms - monotonic_ms();
    return left > 0 ? (int)left : 0;
}

// Waits for the client (while its request body goes on) or the backend, until deadline.
static void wait_either(PerRequestSession *s, int fd, Deadline deadline, bool *client_ready, bool *backend_ready)
{
    if (s->client_may_hold) {
        *client_ready = true;
        *backend_ready = wait_for(fd, POLLIN, 0) > 0;
        return;
    }
    pollfd entries[2] = {{fd, POLLIN, 0}, {s->stream->fd, s->client_wait_events, 0}};
    int ready;
    do
        ready = poll(entries, 2, poll_timeout(deadline));
    while (ready < 0 && errno == EINTR);
    *backend_ready = ready > 0 && entries[0].revents != 0;
    *client_ready = ready > 0 && entries[1].revents != 0;
    if (ready < 0)
        *backend_ready = true;   // the read that follows reports the failure
}

// The backend has sent no byte of its response within response_timeout_ms: the client gets the
// 504 and the backend connection, which may still answer late, is dropped.
static ExchangeEnd on_response_timeout(PerRequestSession *s)
{
    backend_link_close(&s->ex.backend);
    answer_error(s, ANSWER_GATEWAY_TIMEOUT);
    return EXCHANGE_CLOSE;
}

// The backend ended before the first byte of its answer and the request goes out no more: an
// error of the target, and the 502.
static void answer_backend_failed(PerRequestSession *s, TargetTries *tries)
{
    exchange_count_failure(&s->ex, tries);
    answer_fixed(s, BACKEND_FAILED_RESPONSE, BACKEND_FAILED_RESPONSE_LENGTH);
}

// After a 101: what each side sent after its head goes to the other, then the raw relay.
static void switch_to_relay(PerRequestSession *s)
{
    InBuffer *in = &s->ex.from_backend;
    int fd = s->ex.backend.fd;
    if (in->end > in->start && !client_write_all(s->stream, s->ex.backend_buf + in->start, in->end - in->start))
        return;
    InBuffer *client = &s->ex.client;
    if (client->end > client->start && !send_all(fd, s->ex.client_buf + client->start, client->end - client->start))
        return;
    // The raw relay keeps no time limit: a quiet WebSocket stays open.
    set_receive_timeout(fd, 0);
    if (s->idle_limit_ms != 0)
        set_receive_timeout(s->stream->fd, 0);
    relay_run(s->stream, backend_link_hand_over(&s->ex.backend), nullptr, nullptr);
}

// What the connection does after an exchange that cannot go on.
static ExchangeEnd follow_verdict(PerRequestSession *s, ExchangeVerdict verdict, TargetTries *tries)
{
    switch (verdict) {
    case VERDICT_RETRY:
        return EXCHANGE_RETRY;
    case VERDICT_BACKEND_FAILED:
        answer_backend_failed(s, tries);
        break;
    case VERDICT_BAD_RESPONSE:
        answer_error(s, ANSWER_BAD_RESPONSE);
        break;
    case VERDICT_BAD_REQUEST:
        answer_error(s, ANSWER_BAD_REQUEST);
        break;
    case VERDICT_UPGRADE:
        // The log has the switch; what the relay carries after it is the new protocol's.
        request_log_end(s->ex.log, s->settings, s->stream, s->ex.client_address);
        switch_to_relay(s);
        break;
    case VERDICT_CLOSE:
        break;
    }
    return EXCHANGE_CLOSE;
}

// Streams the rest of the request and the response; returns how the connection goes on.
static ExchangeEnd run_exchange(PerRequestSession *s, int fd, TargetTries *tries)
{
    Exchange *ex = &s->ex;
    const ResponseState *state = &ex->state;
    // Until its first byte, from the last request bytes sent: the receive time-out of the socket
    // (set when it was connected) bounds the blocking reads, this deadline the waits on both sides.
    Deadline response_deadline = deadline_after(monotonic_ms(), s->settings->response_timeout_ms);
    for (;;) {
        bool client_ready = false;
        bool backend_ready = true;
        if (!ex->facts.complete) {
            wait_either(s, fd, state->any_byte ? DEADLINE_NONE : response_deadline, &client_ready, &backend_ready);
            if (!state->any_byte && !client_ready && !backend_ready && poll_timeout(response_deadline) == 0)
                return on_response_timeout(s);
        }
        if (client_ready) {
            exchange_compact_client(ex);
            long n = read_client(s, CLIENT_BUF_SIZE - ex->client.end);
            if (n == CLIENT_END)
                return EXCHANGE_CLOSE;
            if (n > 0 && !exchange_forward_body(ex))
                return follow_verdict(s, exchange_body_broken(ex), tries);
            // The backend's time to answer runs from the last request bytes it was sent.
            if (n > 0)
                response_deadline = deadline_after(monotonic_ms(), s->settings->response_timeout_ms);
        }
        if (!backend_ready)
            continue;
        InBuffer *in = &ex->from_backend;
        if (!exchange_backend_room(ex))
            return EXCHANGE_CLOSE;
        ssize_t n = recv(fd, ex->backend_buf + in->end, BACKEND_BUF_SIZE - in->end, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket's receive time-out: before the first byte the response is late; later,
            // a pause in a body that streams, which it may take.
            if (!state->any_byte)
                return on_response_timeout(s);
            continue;
        }
        if (n <= 0)
            return follow_verdict(s, exchange_backend_ended(ex), tries);
        if (!state->any_byte)
            backend_link_answered(&ex->backend);
        ex->state.any_byte = true;
        in->end += (size_t)n;
        bool fail = false;
        if (!exchange_take_response(ex, &fail))
            return follow_verdict(s, exchange_stopped(ex, fail), tries);
        if (state->done)
            return exchange_finish(ex) ? EXCHANGE_KEEP : EXCHANGE_CLOSE;
        exchange_compact_backend(ex);
    }
}

// Connects (or reuses) and sends the request: EXCHANGE_KEEP when it went out, EXCHANGE_RETRY
// when it may go out on another try, EXCHANGE_CLOSE after answering the client.
static ExchangeEnd start_exchange(PerRequestSession *s, Route *route, TargetTries *tries, int *fd)
{
    Exchange *ex = &s->ex;
    // A kept connection is checked for stray bytes as the backend pool hands it over, right before the
    // request goes out, as on the event engine.
    *fd = backend_link_open(&ex->backend, route, s->client, tries, s->settings->response_timeout_ms);
    if (*fd == -1) {
        // Every failed connect has counted as an error of its target.
        answer_fixed(s, BACKEND_FAILED_RESPONSE, BACKEND_FAILED_RESPONSE_LENGTH);
        return EXCHANGE_CLOSE;
    }
    exchange_try_begin(ex);
    if (!exchange_send_request(ex)) {
        if (exchange_may_retry(ex))
            return EXCHANGE_RETRY;
        answer_backend_failed(s, tries);
        return EXCHANGE_CLOSE;
    }
    return EXCHANGE_KEEP;
}

// One request and its response; false when the connection ends.
static bool serve_request(PerRequestSession *s)
{
    Exchange *ex = &s->ex;
    exchange_head_begin(ex);
    HeadStep refused = HEAD_STEP_MALFORMED;
    HeadRead read = read_request_head(s, &refused);
    if (read == HEAD_CLOSED)
        return false;
    if (read != HEAD_READ) {
        answer_error(s, read == HEAD_TIMED_OUT ? ANSWER_HEAD_TIMEOUT : exchange_head_answer(refused));
        return false;
    }
    Route *route = nullptr;
    TargetTries tries;
    ErrorAnswer refusal = ANSWER_BAD_REQUEST;
    Admission admitted = exchange_admit(ex, &s->settings, &route, &tries, &refusal);
    if (admitted == ADMIT_REFUSED) {
        answer_error(s, refusal);
        return false;
    }
    if (admitted == ADMIT_NO_ROUTE) {
        answer_fixed(s, NO_ROUTE_RESPONSE, NO_ROUTE_RESPONSE_LENGTH);
        return false;
    }
    if (admitted == ADMIT_NO_MEMORY)
        return false;
    for (;;) {
        exchange_rewind(ex);
        int fd = -1;
        ExchangeEnd end = start_exchange(s, route, &tries, &fd);
        if (end == EXCHANGE_KEEP)
            end = run_exchange(s, fd, &tries);
        size_t linger = end == EXCHANGE_CLOSE ? exchange_linger_bytes(ex) : 0;
        if (linger > 0)
            client_stream_linger_upto(s->stream, linger);
        if (end != EXCHANGE_RETRY)
            return end == EXCHANGE_KEEP;
        backend_link_fail(&ex->backend, &tries);
    }
}

// A request, then its log line: after its answer ended or the connection did.
static bool serve_one(PerRequestSession *s)
{
    bool more = serve_request(s);
    request_log_end(s->ex.log, s->settings, s->stream, s->ex.client_address);
    return more;
}

void per_request_serve(ClientStream *stream, const ClientAddress *client, Settings *settings)
{
    // The request's log facts live on the heap: the connection thread's stack has no room to
    // spare for them beside an upgrade's relay.
    RequestLog *log = (RequestLog *)malloc(sizeof *log);
    if (log == nullptr)
        return;
    PerRequestSession s;
    s.stream = stream;
    s.client = client;
    s.settings = settings_hold(settings);
    s.stock = {};
    const ExchangeSink sink = {&s, sink_to_client, sink_to_backend, sink_release_backend};
    exchange_init(&s.ex, client, stream->is_tls != 0, stream->session, &sink, log, &s.stock);
    if (stream->is_tls)
        exchange_set_tls_peer(&s.ex, &stream->peer);
    s.client_may_hold = false;
    s.first_head_read = false;
    s.head_bounded = false;
    s.idle_limit_ms = 0;
    s.client_wait_events = POLLIN;
    while (!atomic_load_i32(&g.stopping) && serve_one(&s)) {
    }
    backend_link_close(&s.ex.backend);
    exchange_end(&s.ex);
    buffer_stock_end(&s.stock);
    settings_release(s.settings);
    free(log);
}
