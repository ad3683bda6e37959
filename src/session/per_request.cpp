// The per-request exchange. The connection thread carries one exchange at a time: it reads a
// request head, routes and rewrites it, streams the body and then the response, and only then
// looks at the next request, which waits in the buffer meanwhile (pipelining). Bytes pass through
// bounded buffers as they arrive; no body is ever held whole. A 101 answer to an upgrade request
// hands the connection to the raw relay.
#include "session/per_request.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "http/fixed_answers.h"
#include "http/forward_head.h"
#include "http/head_lines.h"
#include "http/message_parser.h"
#include "http/request_head.h"
#include "http/request_check.h"
#include "http/request_rules.h"
#include "http/route_select.h"
#include "session/backend_link.h"
#include "session/error_answer.h"
#include "transport/backend_pool.h"
#include "transport/deadline.h"
#include "transport/relay.h"
#include "transport/settings_snapshot.h"

constexpr size_t CLIENT_BUF_SIZE = 16384;
constexpr size_t REQUEST_HEAD_LIMIT = 16383;
constexpr size_t BACKEND_BUF_SIZE = 16384;
constexpr size_t RESPONSE_HEAD_LIMIT = 16383;
// A rewritten head and the body bytes that go out in the same write.
constexpr size_t OUT_BUF_SIZE = FORWARD_HEAD_SIZE + CLIENT_BUF_SIZE;
// A rewritten trailer section: each field line of at least four bytes grows by one space at most.
constexpr size_t TRAILERS_OUT_SIZE = CLIENT_BUF_SIZE + CLIENT_BUF_SIZE / 4 + 2;
// No trailer section has begun.
constexpr size_t NO_TRAILERS = (size_t)-1;

// Bytes of one direction: [start, parsed) were taken by the parser but not yet passed on,
// [parsed, end) not yet parsed.
struct InBuffer {
    size_t start;
    size_t parsed;
    size_t end;
};

struct RequestFacts {
    size_t head_start;           // the request line, after any empty lines before it
    size_t head_end;             // one past the blank line
    MethodClass method;
    uint8_t minor;
    bool keep_alive;             // the client allows another request after this one
    bool upgrade;
    bool idempotent;
    bool complete;               // the whole request has been parsed
    bool sent_whole;             // it went to the backend in one piece, still in the buffer
    size_t request_end;          // with sent_whole: one past its last byte
    CheckedRequest checked;      // the target and host as the rules took them
};

struct PerRequestSession {
    ClientStream *stream;
    const char *peer_ip;
    Settings *settings;          // held; the current snapshot from each request's start on
    MessageParser request;
    MessageParser response;
    BackendLink backend;
    InBuffer client;
    InBuffer from_backend;
    // TLS: the session may hold decrypted bytes that no poll of the socket would show.
    bool client_may_hold;
    // The first head is bounded from the accept on (the session set the deadline); each later
    // one from its first byte.
    bool first_head_read;
    bool head_bounded;           // the deadline of the head that has begun is set
    int32_t idle_limit_ms;       // plain: the client socket's receive time-out; 0 while none is set
    short client_wait_events;
    // Where the request's trailer section begins in client_buf: its bytes are held there until
    // the request ends, and then go on rewritten. NO_TRAILERS before the last chunk.
    size_t trailers_at;
    char client_buf[CLIENT_BUF_SIZE];
    char backend_buf[BACKEND_BUF_SIZE];
    char out[OUT_BUF_SIZE];
    char trailers_out[TRAILERS_OUT_SIZE];
};

enum HeadRead { HEAD_READ, HEAD_CLOSED, HEAD_MALFORMED, HEAD_UNKNOWN_METHOD, HEAD_TOO_LARGE, HEAD_TIMED_OUT };

enum ExchangeEnd {
    EXCHANGE_KEEP,               // the response ended; the connection takes the next request
    EXCHANGE_CLOSE,              // the connection ends
    EXCHANGE_RETRY,              // the try failed before any answer; the request may go out again
};

// ---- the client side ----

static void compact_client(PerRequestSession *s)
{
    InBuffer *in = &s->client;
    if (in->start == 0)
        return;
    memmove(s->client_buf, s->client_buf + in->start, in->end - in->start);
    if (s->trailers_at != NO_TRAILERS)
        s->trailers_at -= in->start;
    in->parsed -= in->start;
    in->end -= in->start;
    in->start = 0;
}

// One read into the free end of the client buffer, at most cap bytes.
static long read_client(PerRequestSession *s, size_t cap)
{
    long n = client_read(s->stream, s->client_buf + s->client.end, cap);
    if (n > 0) {
        s->client.end += (size_t)n;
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
    if (s->client.start == s->client.end) {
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

static HeadRead read_request_head(PerRequestSession *s)
{
    InBuffer *in = &s->client;
    for (;;) {
        if (in->parsed < in->end) {
            size_t used = 0;
            HttpEvent event =
                message_parser_feed(&s->request, s->client_buf + in->parsed, in->end - in->parsed, &used);
            in->parsed += used;
            if (event == HTTP_HEAD_DONE) {
                // The rest of the request and the response set their own pace.
                s->stream->read_deadline = DEADLINE_NONE;
                s->first_head_read = true;
                s->head_bounded = false;
                return HEAD_READ;
            }
            if (event != HTTP_NEED_MORE) {
                // A method that is a token but not one the parser knows is unusual, not malformed.
                if (message_parser_method_unknown(&s->request) &&
                    request_begins_with_token(s->client_buf + in->start, in->end - in->start))
                    return HEAD_UNKNOWN_METHOD;
                return HEAD_MALFORMED;
            }
        }
        if (in->end - in->start >= REQUEST_HEAD_LIMIT)
            return HEAD_TOO_LARGE;
        compact_client(s);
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

// The request's facts from its accepted head; false with the answer for a request the proxy
// refuses although the parser took it.
static bool examine_request(PerRequestSession *s, RequestFacts *facts, ErrorAnswer *refusal)
{
    const char *buf = s->client_buf;
    size_t start = s->client.start;
    // The parser passes over line ends before a request line, CR and LF alike.
    while (buf[start] == '\r' || buf[start] == '\n')
        start++;
    facts->head_start = start;
    facts->head_end = s->client.parsed;
    MessageParser *parser = &s->request;
    facts->method = message_parser_method(parser);
    facts->minor = (uint8_t)message_parser_http_minor(parser);
    facts->keep_alive = message_parser_keeps_alive(parser);
    facts->upgrade = message_parser_upgrade(parser);
    facts->idempotent = message_parser_idempotent(parser);
    facts->complete = false;
    facts->sent_whole = false;
    if (message_parser_http_major(parser) != 1) {
        *refusal = ANSWER_VERSION;
        return false;
    }
    if (facts->method == METHOD_CONNECT) {
        *refusal = ANSWER_NOT_IMPLEMENTED;
        return false;
    }
    if (!request_check(buf + start, facts->head_end - start, facts->minor, &facts->checked)) {
        *refusal = ANSWER_BAD_REQUEST;
        return false;
    }
    return true;
}

// Parses the body bytes buffered, up to the end of the request; false when they break its
// framing, or when a trailer section does not fit the buffer.
static bool parse_request_body(PerRequestSession *s, RequestFacts *facts)
{
    InBuffer *in = &s->client;
    // A request without a body ends on the parser's next call, which may take no byte at all.
    while (!facts->complete) {
        size_t used = 0;
        HttpEvent event =
            message_parser_feed(&s->request, s->client_buf + in->parsed, in->end - in->parsed, &used);
        in->parsed += used;
        if (event == HTTP_REFUSED)
            return false;
        if (event == HTTP_LAST_CHUNK)
            s->trailers_at = in->parsed;
        facts->complete = event == HTTP_MESSAGE_DONE;
        if (event == HTTP_NEED_MORE)
            break;
    }
    return facts->complete || s->trailers_at == NO_TRAILERS || in->end - s->trailers_at < CLIENT_BUF_SIZE;
}

// Where the bytes that may go on now end: before a trailer section that has not ended.
static size_t sendable_end(const PerRequestSession *s, const RequestFacts *facts)
{
    return s->trailers_at != NO_TRAILERS && !facts->complete ? s->trailers_at : s->client.parsed;
}

// Body bytes of the buffer from from on: those before the trailer section as they came, and the
// section, once the request has ended, without the fields no trailer may carry.
static bool send_body(PerRequestSession *s, const RequestFacts *facts, int fd, size_t from)
{
    size_t body_end = s->trailers_at != NO_TRAILERS ? s->trailers_at : s->client.parsed;
    if (from < body_end && !send_all(fd, s->client_buf + from, body_end - from))
        return false;
    if (s->trailers_at == NO_TRAILERS || !facts->complete)
        return true;
    size_t length = trailers_rewrite(s->client_buf + s->trailers_at, s->client.parsed - s->trailers_at,
                                     s->trailers_out, sizeof s->trailers_out);
    return length > 0 && send_all(fd, s->trailers_out, length);
}

// ---- the backend side ----

// The forwarded head, rebuilt; 0 when it does not fit.
static size_t build_forwarded_head(PerRequestSession *s, const RequestFacts *facts)
{
    return request_head_rebuild(&facts->checked, s->client_buf + facts->head_start, facts->head_end - facts->head_start,
                                facts->upgrade, s->peer_ip, s->stream->is_tls != 0, s->out, FORWARD_HEAD_SIZE);
}

// Sends the forwarded head and the body bytes parsed so far, in one write when they fit.
static bool send_request(PerRequestSession *s, RequestFacts *facts, int fd)
{
    size_t length = build_forwarded_head(s, facts);
    if (length == 0)
        return false;
    if (s->trailers_at != NO_TRAILERS) {
        // Rare enough for writes of their own: the head, the body, the rewritten trailers.
        return send_all(fd, s->out, length) && send_body(s, facts, fd, facts->head_end);
    }
    const char *body = s->client_buf + facts->head_end;
    size_t body_length = s->client.parsed - facts->head_end;
    if (body_length <= OUT_BUF_SIZE - length) {
        if (body_length > 0)
            memcpy(s->out + length, body, body_length);
        return send_all(fd, s->out, length + body_length);
    }
    return send_all(fd, s->out, length) && send_all(fd, body, body_length);
}

// ---- the response ----

struct ResponseState {
    bool head_sent;              // the final response's head has gone, or waits in out, for the client
    size_t head_held;            // bytes of that head in out not yet written
    bool any_byte;               // the backend has sent at least one byte for this request
    bool any_head;               // a head (interim or final) of the answer is complete
    bool close_after;            // the client connection ends after this response
    bool done;
    bool upgraded;
    bool unchunk;                // the body goes to the client without its chunk framing
};

static bool write_client(PerRequestSession *s, const char *data, size_t length)
{
    return length == 0 || client_write_all(s->stream, data, length);
}

// Passes response bytes on behind the rewritten head that still waits in out, in one write
// when they fit: one system call (or one TLS record) for a small response.
static bool write_response(PerRequestSession *s, ResponseState *state, const char *data, size_t length)
{
    size_t held = state->head_held;
    if (held == 0)
        return write_client(s, data, length);
    state->head_held = 0;
    if (length <= OUT_BUF_SIZE - held) {
        if (length > 0)
            memcpy(s->out + held, data, length);
        return write_client(s, s->out, held + length);
    }
    return write_client(s, s->out, held) && write_client(s, data, length);
}

// Rewrites the final response head into out, where it waits for the first body bytes.
static bool hold_response_head(PerRequestSession *s, const RequestFacts *facts, ResponseState *state,
                               const char *head, size_t head_length)
{
    HopRewrite rewrite = {false, nullptr, false, 0, false};
    // An HTTP/1.0 client knows no chunked coding: it gets the data alone, ended by the close.
    if (facts->minor == 0 && message_parser_chunked(&s->response) && facts->method != METHOD_HEAD) {
        rewrite.drop_transfer_encoding = true;
        state->close_after = true;
        state->unchunk = true;
    }
    if (state->close_after)
        rewrite.connection = "close";
    else if (facts->minor == 0)
        rewrite.connection = "keep-alive";
    size_t used = head_copy_end_to_end(head, head_length, false, &rewrite, s->out, FORWARD_HEAD_SIZE - 2);
    if (used == 0)
        return false;
    // The proxy speaks HTTP/1.1 to the client, whatever the backend spoke: a kept connection
    // then stays kept without a keep-alive line.
    if (memcmp(s->out, "HTTP/1.0", 8) == 0)
        s->out[7] = '1';
    memcpy(s->out + used, "\r\n", 2);
    state->head_held = used + 2;
    state->head_sent = true;
    return true;
}

// The response has ended: its connection goes back before the client has the last bytes, so that
// the next request, of this client or another, finds it in the pool.
static void end_response(PerRequestSession *s, const RequestFacts *facts, ResponseState *state)
{
    state->done = true;
    const InBuffer *in = &s->from_backend;
    // Bytes after the response's end were not asked for: the connection is not reused.
    bool reusable = message_parser_keeps_alive(&s->response) && in->parsed == in->end && facts->complete;
    backend_link_release(&s->backend, reusable);
}

// A head of the response is complete at [in->start, head_end): interim, final or the switch of
// protocols. False when the exchange must end.
static bool on_response_head(PerRequestSession *s, const RequestFacts *facts, ResponseState *state, size_t head_end,
                             bool *fail)
{
    InBuffer *in = &s->from_backend;
    const char *head = s->backend_buf + in->start;
    size_t head_length = head_end - in->start;
    int status = message_parser_status(&s->response);
    state->any_head = true;
    if (status == 101) {
        if (!facts->upgrade) {
            *fail = true;
            return false;
        }
        // The rest of both directions is the new protocol: pass the head as it came, flush what
        // each side sent after its head, and relay raw.
        state->upgraded = true;
        state->head_sent = true;
        return false;
    }
    if (status >= 100 && status < 200) {
        in->start = head_end;
        // HTTP/1.0 clients do not know interim responses.
        return facts->minor == 0 || write_client(s, head, head_length);
    }
    if (!facts->complete || facts->upgrade || !facts->keep_alive || message_parser_needs_close(&s->response))
        state->close_after = true;
    if (facts->method == METHOD_HEAD) {
        // No body follows, whatever the head announces.
        end_response(s, facts, state);
        message_parser_restart(&s->response);
    }
    in->start = head_end;
    return hold_response_head(s, facts, state, head, head_length);
}

// Parses and passes on the backend bytes in the buffer. False when the exchange must end (the
// response or the state says how).
static bool process_backend_bytes(PerRequestSession *s, const RequestFacts *facts, ResponseState *state, bool *fail)
{
    InBuffer *in = &s->from_backend;
    // A message without a body ends on the parser's next call, which may take no byte at all.
    bool after_head = false;
    while ((in->parsed < in->end || after_head) && !state->done) {
        size_t used = 0;
        s->response.unchunk_to = state->unchunk ? s->backend_buf + in->start : nullptr;
        HttpEvent event =
            message_parser_feed(&s->response, s->backend_buf + in->parsed, in->end - in->parsed, &used);
        in->parsed += used;
        after_head = event == HTTP_HEAD_DONE;
        if (event == HTTP_REFUSED) {
            *fail = true;
            return false;
        }
        if (event == HTTP_HEAD_DONE) {
            if (!on_response_head(s, facts, state, in->parsed, fail))
                return false;
            continue;
        }
        if (!state->head_sent)
            continue;
        if (event == HTTP_MESSAGE_DONE)
            end_response(s, facts, state);
        // Body bytes pass as they came, chunk framing and trailers included, unless the parser
        // took the framing out.
        const char *end = state->unchunk ? s->response.unchunk_to : s->backend_buf + in->parsed;
        if (!write_response(s, state, s->backend_buf + in->start, (size_t)(end - (s->backend_buf + in->start))))
            return false;
        in->start = in->parsed;
    }
    if (!state->head_sent && in->end - in->start >= RESPONSE_HEAD_LIMIT) {
        *fail = true;
        return false;
    }
    // A head with no body bytes behind it in this read (HEAD, 204, a body still on its way).
    return write_response(s, state, nullptr, 0);
}

static void reset_backend_buffer(PerRequestSession *s)
{
    InBuffer *in = &s->from_backend;
    if (in->start == in->end) {
        in->start = in->parsed = in->end = 0;
    } else if (in->start > 0) {
        memmove(s->backend_buf, s->backend_buf + in->start, in->end - in->start);
        in->parsed -= in->start;
        in->end -= in->start;
        in->start = 0;
    }
}

// ---- the exchange ----

// Forwards request body bytes that have arrived; false when the client's framing breaks. A
// failed send is no reason to stop: the backend may have answered early, and its answer or its
// close shows at the next read from it.
static bool forward_request_body(PerRequestSession *s, RequestFacts *facts, int fd)
{
    InBuffer *in = &s->client;
    if (!parse_request_body(s, facts))
        return false;
    (void)send_body(s, facts, fd, in->start);
    in->start = sendable_end(s, facts);
    if (in->start == in->end) {
        if (s->trailers_at != NO_TRAILERS)
            s->trailers_at -= in->start;
        in->start = in->parsed = in->end = 0;
    }
    return true;
}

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
    backend_link_close(&s->backend);
    error_answer_write(s->stream, ANSWER_GATEWAY_TIMEOUT);
    return EXCHANGE_CLOSE;
}

// The backend ended before the first byte of its answer and the request goes out no more: an
// error of the target (a new connection's failure counts in backend_link_fail), and the 502.
static void answer_backend_failed(PerRequestSession *s, TargetTries *tries)
{
    if (s->backend.fd != -1 && s->backend.reused)
        target_count_error(s->backend.route, s->backend.target);
    backend_link_fail(&s->backend, tries);
    final_answer_write(s->stream, BACKEND_FAILED_RESPONSE, BACKEND_FAILED_RESPONSE_LENGTH);
}

static ExchangeEnd finish_failed_response(PerRequestSession *s, const ResponseState *state)
{
    // Nothing of the response has reached the client yet: it learns why.
    if (!state->head_sent || state->head_held > 0)
        error_answer_write(s->stream, ANSWER_BAD_RESPONSE);
    return EXCHANGE_CLOSE;
}

// A request that is safe to repeat and still held whole may go out on another try: another
// target, or a new connection when a kept one had been closed by the backend.
static bool may_retry(const RequestFacts *facts)
{
    return facts->idempotent && facts->sent_whole;
}

// The backend closed or failed: the end of a close-delimited body, or a failure.
static ExchangeEnd on_backend_end(PerRequestSession *s, RequestFacts *facts, ResponseState *state, TargetTries *tries)
{
    if (state->head_sent && message_parser_finish(&s->response)) {
        state->done = true;
        return EXCHANGE_CLOSE;
    }
    if (!state->any_byte) {
        // Nothing has reached the client: the request may go out on another try.
        if (may_retry(facts))
            return EXCHANGE_RETRY;
        answer_backend_failed(s, tries);
        return EXCHANGE_CLOSE;
    }
    return finish_failed_response(s, state);
}

// After a 101: what each side sent after its head goes to the other, then the raw relay.
static void switch_to_relay(PerRequestSession *s)
{
    InBuffer *in = &s->from_backend;
    int fd = s->backend.fd;
    if (!write_client(s, s->backend_buf + in->start, in->end - in->start))
        return;
    InBuffer *client = &s->client;
    if (!send_all(fd, s->client_buf + client->start, client->end - client->start))
        return;
    // The raw relay keeps no time limit: a quiet WebSocket stays open.
    set_receive_timeout(fd, 0);
    if (s->idle_limit_ms != 0)
        set_receive_timeout(s->stream->fd, 0);
    relay_run(s->stream, backend_link_hand_over(&s->backend));
}

// Streams the rest of the request and the response; returns how the connection goes on.
static ExchangeEnd run_exchange(PerRequestSession *s, RequestFacts *facts, int fd, TargetTries *tries)
{
    ResponseState state = {false, 0, false, false, false, false, false, false};
    // Until its first byte, from the last request bytes sent: the receive time-out of the socket
    // (set when it was connected) bounds the blocking reads, this deadline the waits on both sides.
    Deadline response_deadline = deadline_after(monotonic_ms(), s->settings->response_timeout_ms);
    for (;;) {
        bool client_ready = false;
        bool backend_ready = true;
        if (!facts->complete) {
            wait_either(s, fd, state.any_byte ? DEADLINE_NONE : response_deadline, &client_ready, &backend_ready);
            if (!state.any_byte && !client_ready && !backend_ready && poll_timeout(response_deadline) == 0)
                return on_response_timeout(s);
        }
        if (client_ready) {
            compact_client(s);
            long n = read_client(s, CLIENT_BUF_SIZE - s->client.end);
            if (n == CLIENT_END)
                return EXCHANGE_CLOSE;
            if (n > 0 && !forward_request_body(s, facts, fd)) {
                if (!state.head_sent)
                    error_answer_write(s->stream, ANSWER_BAD_REQUEST);
                return EXCHANGE_CLOSE;
            }
            // The backend's time to answer runs from the last request bytes it was sent.
            if (n > 0)
                response_deadline = deadline_after(monotonic_ms(), s->settings->response_timeout_ms);
        }
        if (!backend_ready)
            continue;
        InBuffer *in = &s->from_backend;
        ssize_t n = recv(fd, s->backend_buf + in->end, BACKEND_BUF_SIZE - in->end, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket's receive time-out: before the first byte the response is late; later,
            // a pause in a body that streams, which it may take.
            if (!state.any_byte)
                return on_response_timeout(s);
            continue;
        }
        if (n <= 0)
            return on_backend_end(s, facts, &state, tries);
        if (!state.any_byte)
            backend_link_answered(&s->backend);
        state.any_byte = true;
        in->end += (size_t)n;
        bool fail = false;
        if (!process_backend_bytes(s, facts, &state, &fail)) {
            if (state.upgraded) {
                switch_to_relay(s);
                return EXCHANGE_CLOSE;
            }
            // Bytes that do not begin with a status line on a kept connection are most likely
            // the rest of an earlier answer, not one to this request.
            if (fail && !state.any_head && s->backend.reused && may_retry(facts))
                return EXCHANGE_RETRY;
            return fail ? finish_failed_response(s, &state) : EXCHANGE_CLOSE;
        }
        if (state.done) {
            in->start = in->parsed = in->end = 0;
            return state.close_after ? EXCHANGE_CLOSE : EXCHANGE_KEEP;
        }
        reset_backend_buffer(s);
    }
}

// Connects (or reuses) and sends the request: EXCHANGE_KEEP when it went out, EXCHANGE_RETRY
// when it may go out on another try, EXCHANGE_CLOSE after answering the client.
static ExchangeEnd start_exchange(PerRequestSession *s, RequestFacts *facts, Route *route, TargetTries *tries, int *fd)
{
    *fd = backend_link_open(&s->backend, route, s->peer_ip, tries, s->settings->response_timeout_ms);
    // Bytes may have reached a kept connection since it was taken: checked once more just
    // before the request goes out, and such a connection is dropped for another one.
    while (*fd != -1 && s->backend.reused && !backend_connection_quiet(*fd))
        *fd = backend_link_open(&s->backend, route, s->peer_ip, tries, s->settings->response_timeout_ms);
    if (*fd == -1) {
        // Every failed connect has counted as an error of its target.
        final_answer_write(s->stream, BACKEND_FAILED_RESPONSE, BACKEND_FAILED_RESPONSE_LENGTH);
        return EXCHANGE_CLOSE;
    }
    // Every exchange starts at a response boundary, on the session's own connection or on one
    // from the pool.
    message_parser_init(&s->response, MESSAGE_RESPONSE);
    s->from_backend.start = s->from_backend.parsed = s->from_backend.end = 0;
    facts->sent_whole = facts->complete;
    if (!send_request(s, facts, *fd)) {
        if (may_retry(facts))
            return EXCHANGE_RETRY;
        answer_backend_failed(s, tries);
        return EXCHANGE_CLOSE;
    }
    // The forwarded bytes stay in the buffer until the response starts, for a retry.
    s->client.start = sendable_end(s, facts);
    return EXCHANGE_KEEP;
}

// One request and its response; false when the connection ends.
static bool serve_one(PerRequestSession *s)
{
    s->trailers_at = NO_TRAILERS;
    HeadRead read = read_request_head(s);
    if (read == HEAD_CLOSED)
        return false;
    if (read != HEAD_READ) {
        ErrorAnswer answer = ANSWER_BAD_REQUEST;
        if (read == HEAD_TOO_LARGE)
            answer = ANSWER_HEAD_TOO_LARGE;
        else if (read == HEAD_TIMED_OUT)
            answer = ANSWER_HEAD_TIMEOUT;
        else if (read == HEAD_UNKNOWN_METHOD)
            answer = ANSWER_UNKNOWN_METHOD;
        error_answer_write(s->stream, answer);
        return false;
    }
    // Each request follows the settings current once its head is in, however long the
    // connection waited for it; the TLS session keeps the context it was set up with (the
    // accept's snapshot holds it).
    settings_refresh(&s->settings);
    RequestFacts facts;
    ErrorAnswer refusal = ANSWER_BAD_REQUEST;
    if (!examine_request(s, &facts, &refusal)) {
        error_answer_write(s->stream, refusal);
        return false;
    }
    Route *route = route_select(s->settings, facts.checked.path, facts.checked.host_name);
    if (route == nullptr) {
        final_answer_write(s->stream, NO_ROUTE_RESPONSE, NO_ROUTE_RESPONSE_LENGTH);
        return false;
    }
    // Body bytes that came with the head are checked before anything reaches the backend.
    if (!parse_request_body(s, &facts)) {
        error_answer_write(s->stream, ANSWER_BAD_REQUEST);
        return false;
    }
    // Each try goes out from the bytes still in the buffer; every target is tried at most once
    // and a kept connection only first (see backend_link_fail), so the tries end.
    TargetTries tries;
    target_tries_begin(&tries, monotonic_ms());
    facts.request_end = s->client.parsed;
    for (;;) {
        s->client.parsed = facts.request_end;
        int fd = -1;
        ExchangeEnd end = start_exchange(s, &facts, route, &tries, &fd);
        if (end == EXCHANGE_KEEP)
            end = run_exchange(s, &facts, fd, &tries);
        if (end != EXCHANGE_RETRY)
            return end == EXCHANGE_KEEP;
        backend_link_fail(&s->backend, &tries);
    }
}

void per_request_serve(ClientStream *stream, const char *peer_ip, Settings *settings)
{
    PerRequestSession s;
    s.stream = stream;
    s.peer_ip = peer_ip;
    s.settings = settings_hold(settings);
    message_parser_init(&s.request, MESSAGE_REQUEST);
    message_parser_init(&s.response, MESSAGE_RESPONSE);
    backend_link_init(&s.backend, stream->session);
    s.client = {0, 0, 0};
    s.from_backend = {0, 0, 0};
    s.client_may_hold = false;
    s.first_head_read = false;
    s.head_bounded = false;
    s.idle_limit_ms = 0;
    s.client_wait_events = POLLIN;
    s.trailers_at = NO_TRAILERS;
    s.request.stop_at_trailers = true;
    while (!atomic_load_i32(&g.stopping) && serve_one(&s)) {
    }
    backend_link_close(&s.backend);
    settings_release(s.settings);
}
