// The rules of one per-request exchange on its buffers, whatever engine moves the bytes.
#include "session/exchange.h"

#include <string.h>

#include "core/socket_io.h"
#include "http/head_lines.h"
#include "http/request_head.h"
#include "http/request_id.h"
#include "http/request_rules.h"
#include "http/route_select.h"
#include "transport/lingering_close.h"
#include "transport/settings_snapshot.h"

void exchange_init(Exchange *ex, const ClientAddress *client, bool is_tls, SessionEntry *session,
                   const ExchangeSink *sink, RequestLog *log, BufferStock *stock)
{
    ex->peer_ip = client->text;
    ex->client_address = client;
    ex->log = log;
    request_log_reset(log);
    ex->is_tls = is_tls;
    ex->tls_peer = nullptr;
    ex->sink = *sink;
    message_parser_init(&ex->request, MESSAGE_REQUEST);
    message_parser_init(&ex->response, MESSAGE_RESPONSE);
    ex->request.stop_at_trailers = true;
    backend_link_init(&ex->backend, session);
    ex->client = {0, 0, 0};
    ex->from_backend = {0, 0, 0};
    ex->trailers_at = NO_TRAILERS;
    // A few dozen bytes: the checked request, kilobytes, is in a buffer of its own.
    memset(&ex->facts, 0, sizeof ex->facts);
    memset(&ex->state, 0, sizeof ex->state);
    ex->stock = stock;
    ex->checked = nullptr;
    ex->client_buf = nullptr;
    ex->client_size = 0;
    ex->backend_buf = nullptr;
    ex->backend_size = 0;
    ex->out = nullptr;
}

// ---- the buffers ----

bool exchange_client_room(Exchange *ex)
{
    return buffer_stock_resize(ex->stock, &ex->client_buf, &ex->client_size, CLIENT_BUF_SIZE, ex->client.end);
}

bool exchange_backend_room(Exchange *ex)
{
    return buffer_stock_resize(ex->stock, &ex->backend_buf, &ex->backend_size, BACKEND_BUF_SIZE, ex->from_backend.end);
}

// A buffer whose first used bytes are all it holds: back to the stock when empty, into a small one
// when they fit. A small buffer that cannot be had leaves the large one in place.
static void settle_buffer(BufferStock *stock, char **buffer, size_t *size, size_t used)
{
    if (*buffer == nullptr)
        return;
    if (used == 0) {
        buffer_stock_give(stock, *buffer, *size);
        *buffer = nullptr;
        *size = 0;
        return;
    }
    if (used <= SMALL_BUF_SIZE && *size > SMALL_BUF_SIZE)
        (void)buffer_stock_resize(stock, buffer, size, SMALL_BUF_SIZE, used);
}

static void give_checked(Exchange *ex)
{
    buffer_stock_give(ex->stock, (char *)ex->checked, sizeof *ex->checked);
    ex->checked = nullptr;
}

void exchange_settle(Exchange *ex)
{
    settle_buffer(ex->stock, &ex->client_buf, &ex->client_size, ex->client.end);
    settle_buffer(ex->stock, &ex->backend_buf, &ex->backend_size, ex->from_backend.end);
    give_checked(ex);
}

void exchange_end(Exchange *ex)
{
    buffer_stock_give(ex->stock, ex->client_buf, ex->client_size);
    ex->client_buf = nullptr;
    ex->client_size = 0;
    buffer_stock_give(ex->stock, ex->backend_buf, ex->backend_size);
    ex->backend_buf = nullptr;
    ex->backend_size = 0;
    give_checked(ex);
}

// Room for the checked request of the head being examined.
static bool take_checked(Exchange *ex)
{
    if (ex->checked == nullptr)
        ex->checked = (CheckedRequest *)buffer_stock_take(ex->stock, sizeof *ex->checked);
    return ex->checked != nullptr;
}

// The checked request for a try: the one the examination left, or, once settled, the same rules
// run again on the same head bytes, which gives what they gave then. nullptr when out of memory.
static const CheckedRequest *checked_for_try(Exchange *ex)
{
    if (ex->checked != nullptr)
        return ex->checked;
    if (!take_checked(ex))
        return nullptr;
    const RequestFacts *facts = &ex->facts;
    if (!request_check(ex->client_buf + facts->head_start, facts->head_end - facts->head_start, facts->minor,
                       ex->checked)) {
        give_checked(ex);
        return nullptr;
    }
    return ex->checked;
}

// The scratch buffer of a call that rewrites a head; false when out of memory.
static bool take_out(Exchange *ex)
{
    if (ex->out == nullptr)
        ex->out = buffer_stock_take(ex->stock, OUT_BUF_SIZE);
    return ex->out != nullptr;
}

static void give_out(Exchange *ex)
{
    buffer_stock_give(ex->stock, ex->out, OUT_BUF_SIZE);
    ex->out = nullptr;
}

void exchange_set_tls_peer(Exchange *ex, const TlsPeer *peer)
{
    ex->tls_peer = peer;
}

void exchange_head_begin(Exchange *ex)
{
    ex->trailers_at = NO_TRAILERS;
}

// ---- the request ----

void exchange_compact_client(Exchange *ex)
{
    InBuffer *in = &ex->client;
    if (in->start == 0)
        return;
    memmove(ex->client_buf, ex->client_buf + in->start, in->end - in->start);
    if (ex->trailers_at != NO_TRAILERS)
        ex->trailers_at -= in->start;
    in->parsed -= in->start;
    in->end -= in->start;
    in->start = 0;
}

// The head's first byte after the line ends the parser passes over before a request line.
static size_t request_line_start(const Exchange *ex, size_t end)
{
    size_t start = ex->client.start;
    while (start < end && (ex->client_buf[start] == '\r' || ex->client_buf[start] == '\n'))
        start++;
    return start;
}

// The head ended at end, whole or refused: the log takes its facts.
static void log_head(Exchange *ex, size_t end)
{
    size_t start = request_line_start(ex, end);
    request_log_head(ex->log, ex->client_buf + start, end - start);
}

static HeadStep refused_head(Exchange *ex, HeadStep step)
{
    log_head(ex, ex->client.end);
    return step;
}

HeadStep exchange_parse_head(Exchange *ex)
{
    InBuffer *in = &ex->client;
    if (in->parsed < in->end) {
        request_log_started(ex->log);
        size_t used = 0;
        HttpEvent event = message_parser_feed(&ex->request, ex->client_buf + in->parsed, in->end - in->parsed, &used);
        in->parsed += used;
        ex->log->bytes_in += (long long)used;
        if (event == HTTP_HEAD_DONE) {
            log_head(ex, in->parsed);
            return HEAD_STEP_DONE;
        }
        if (event != HTTP_NEED_MORE) {
            // A method that is a token but not one the parser knows is unusual, not malformed.
            if (message_parser_method_unknown(&ex->request) &&
                request_begins_with_token(ex->client_buf + in->start, in->end - in->start))
                return refused_head(ex, HEAD_STEP_UNKNOWN_METHOD);
            return refused_head(ex, HEAD_STEP_MALFORMED);
        }
    }
    if (in->end - in->start >= REQUEST_HEAD_LIMIT)
        return refused_head(ex, HEAD_STEP_TOO_LARGE);
    return HEAD_STEP_MORE;
}

// With "tls_sni_host_match", a request's host must be a name of the site the connection's
// handshake chose: the site the host belongs to (the default one for a name no site lists) is
// that site.
static bool host_fits_site(const Exchange *ex)
{
    const TlsPeer *peer = ex->tls_peer;
    if (peer == nullptr || peer->context == nullptr || !peer->context->sni_host_match)
        return true;
    const char *host = ex->checked->host_name;
    return tls_site_for_name(peer->context, host, strlen(host)) == peer->site;
}

ErrorAnswer exchange_head_answer(HeadStep step)
{
    if (step == HEAD_STEP_TOO_LARGE)
        return ANSWER_HEAD_TOO_LARGE;
    if (step == HEAD_STEP_UNKNOWN_METHOD)
        return ANSWER_UNKNOWN_METHOD;
    return ANSWER_BAD_REQUEST;
}

bool exchange_examine_request(Exchange *ex, ErrorAnswer *refusal)
{
    RequestFacts *facts = &ex->facts;
    const char *buf = ex->client_buf;
    // The parser passes over line ends before a request line, CR and LF alike.
    size_t start = request_line_start(ex, ex->client.parsed);
    facts->head_start = start;
    facts->head_end = ex->client.parsed;
    MessageParser *parser = &ex->request;
    facts->method = message_parser_method(parser);
    facts->minor = (uint8_t)message_parser_http_minor(parser);
    facts->keep_alive = message_parser_keeps_alive(parser);
    facts->upgrade = message_parser_upgrade(parser);
    facts->idempotent = message_parser_idempotent(parser);
    facts->complete = false;
    facts->sent_whole = false;
    facts->request_id = false;
    if (message_parser_http_major(parser) != 1) {
        *refusal = ANSWER_VERSION;
        return false;
    }
    if (facts->method == METHOD_CONNECT) {
        *refusal = ANSWER_NOT_IMPLEMENTED;
        return false;
    }
    if (!request_check(buf + start, facts->head_end - start, facts->minor, ex->checked)) {
        *refusal = ANSWER_BAD_REQUEST;
        return false;
    }
    if (!host_fits_site(ex)) {
        *refusal = ANSWER_MISDIRECTED;
        return false;
    }
    return true;
}

bool exchange_parse_body(Exchange *ex)
{
    RequestFacts *facts = &ex->facts;
    InBuffer *in = &ex->client;
    // A request without a body ends on the parser's next call, which may take no byte at all.
    while (!facts->complete) {
        size_t used = 0;
        HttpEvent event = message_parser_feed(&ex->request, ex->client_buf + in->parsed, in->end - in->parsed, &used);
        in->parsed += used;
        ex->log->bytes_in += (long long)used;
        if (event == HTTP_REFUSED)
            return false;
        if (event == HTTP_LAST_CHUNK)
            ex->trailers_at = in->parsed;
        facts->complete = event == HTTP_MESSAGE_DONE;
        if (event == HTTP_NEED_MORE)
            break;
    }
    return facts->complete || ex->trailers_at == NO_TRAILERS || in->end - ex->trailers_at < CLIENT_BUF_SIZE;
}

// Where the bytes that may go on now end: before a trailer section that has not ended.
static size_t sendable_end(const Exchange *ex)
{
    return ex->trailers_at != NO_TRAILERS && !ex->facts.complete ? ex->trailers_at : ex->client.parsed;
}

static bool to_backend(Exchange *ex, const char *data, size_t length)
{
    return ex->sink.to_backend(ex->sink.context, data, length);
}

// Body bytes of the buffer from from on: those before the trailer section as they came, and the
// section, once the request has ended, without the fields no trailer may carry.
static bool send_body(Exchange *ex, size_t from)
{
    size_t body_end = ex->trailers_at != NO_TRAILERS ? ex->trailers_at : ex->client.parsed;
    if (from < body_end && !to_backend(ex, ex->client_buf + from, body_end - from))
        return false;
    if (ex->trailers_at == NO_TRAILERS || !ex->facts.complete)
        return true;
    char *rewritten = buffer_stock_take(ex->stock, TRAILERS_OUT_SIZE);
    if (rewritten == nullptr)
        return false;
    size_t length = trailers_rewrite(ex->client_buf + ex->trailers_at, ex->client.parsed - ex->trailers_at, rewritten,
                                     TRAILERS_OUT_SIZE);
    bool sent = length > 0 && to_backend(ex, rewritten, length);
    buffer_stock_give(ex->stock, rewritten, TRAILERS_OUT_SIZE);
    return sent;
}

void exchange_try_begin(Exchange *ex)
{
    // Every try starts at a response boundary, on the connection's own backend connection or
    // on one from the backend pool.
    message_parser_init(&ex->response, MESSAGE_RESPONSE);
    ex->from_backend = {0, 0, 0};
    ex->state = {false, 0, false, false, false, false, false, false};
    ex->facts.sent_whole = ex->facts.complete;
}

// The forwarded head, rebuilt into out; 0 when it does not fit. A request without Host names
// the one its route implies for the target of this try. Where client certificates are
// configured, the client-certificate lines are the proxy's alone.
static size_t build_forwarded_head(Exchange *ex)
{
    const RequestFacts *facts = &ex->facts;
    const CheckedRequest *checked = checked_for_try(ex);
    if (checked == nullptr)
        return 0;
    static_assert(HEAD_HOST_SIZE >= ROUTE_HOST_SIZE, "a route's host fits");
    char implied[HEAD_HOST_SIZE] = "";
    if (!checked->has_host && !checked->absolute && ex->backend.route != nullptr)
        (void)route_implied_host(ex->backend.route, ex->backend.target_index, implied, sizeof implied);
    size_t length = request_head_rebuild(checked, ex->client_buf + facts->head_start,
                                         facts->head_end - facts->head_start, facts->upgrade, implied, ex->peer_ip,
                                         ex->is_tls, ex->out, FORWARD_HEAD_SIZE);
    if (length > 0 && facts->request_id)
        length = request_id_apply(ex->out, length, FORWARD_HEAD_SIZE, ex->log->record.request_id);
    const TlsPeer *peer = ex->tls_peer;
    if (length == 0 || peer == nullptr || peer->context == nullptr || !peer->context->client_keys)
        return length;
    return client_cert_lines_apply(ex->out, length, FORWARD_HEAD_WITH_CERT_SIZE, peer->verified ? peer->subject : nullptr,
                                   peer->sha256);
}

// The forwarded head and the body bytes parsed so far, in one write when they fit.
static bool send_head_and_body(Exchange *ex)
{
    const RequestFacts *facts = &ex->facts;
    size_t length = build_forwarded_head(ex);
    if (length == 0)
        return false;
    if (ex->trailers_at != NO_TRAILERS) {
        // Rare enough for writes of their own: the head, the body, the rewritten trailers.
        return to_backend(ex, ex->out, length) && send_body(ex, facts->head_end);
    }
    const char *body = ex->client_buf + facts->head_end;
    size_t body_length = ex->client.parsed - facts->head_end;
    if (body_length <= OUT_BUF_SIZE - length) {
        if (body_length > 0)
            memcpy(ex->out + length, body, body_length);
        return to_backend(ex, ex->out, length + body_length);
    }
    return to_backend(ex, ex->out, length) && to_backend(ex, body, body_length);
}

bool exchange_send_request(Exchange *ex)
{
    request_log_sent(ex->log, ex->backend.route, ex->backend.target_index);
    bool sent = take_out(ex) && send_head_and_body(ex);
    give_out(ex);
    if (!sent)
        return false;
    // The forwarded bytes stay in the buffer until the response starts, for a retry.
    ex->client.start = sendable_end(ex);
    return true;
}

bool exchange_forward_body(Exchange *ex)
{
    InBuffer *in = &ex->client;
    if (!exchange_parse_body(ex))
        return false;
    (void)send_body(ex, in->start);
    in->start = sendable_end(ex);
    if (in->start == in->end) {
        if (ex->trailers_at != NO_TRAILERS)
            ex->trailers_at -= in->start;
        in->start = in->parsed = in->end = 0;
    }
    return true;
}

bool exchange_may_retry(const Exchange *ex)
{
    return ex->facts.idempotent && ex->facts.sent_whole;
}

// ---- the response ----

static bool to_client(Exchange *ex, const char *data, size_t length)
{
    ex->log->bytes_out += (long long)length;
    return length == 0 || ex->sink.to_client(ex->sink.context, data, length);
}

// Passes response bytes on behind the rewritten head that still waits in out, in one write
// when they fit: one system call (or one TLS record) for a small response.
static bool write_response(Exchange *ex, const char *data, size_t length)
{
    ResponseState *state = &ex->state;
    size_t held = state->head_held;
    if (held == 0)
        return to_client(ex, data, length);
    state->head_held = 0;
    if (length <= OUT_BUF_SIZE - held) {
        if (length > 0)
            memcpy(ex->out + held, data, length);
        return to_client(ex, ex->out, held + length);
    }
    return to_client(ex, ex->out, held) && to_client(ex, data, length);
}

// Rewrites the final response head into out, where it waits for the first body bytes.
static bool hold_response_head(Exchange *ex, const char *head, size_t head_length, int status)
{
    const RequestFacts *facts = &ex->facts;
    ResponseState *state = &ex->state;
    HopRewrite rewrite = {false, nullptr, false, 0, false};
    // An HTTP/1.0 client knows no chunked coding: it gets the data alone, ended by the close.
    if (facts->minor == 0 && message_parser_chunked(&ex->response) && facts->method != METHOD_HEAD) {
        rewrite.drop_transfer_encoding = true;
        state->close_after = true;
        state->unchunk = true;
    }
    if (state->close_after)
        rewrite.connection = "close";
    else if (facts->minor == 0)
        rewrite.connection = "keep-alive";
    if (!take_out(ex))
        return false;
    size_t used = head_copy_end_to_end(head, head_length, false, &rewrite, ex->out, FORWARD_HEAD_SIZE - 2);
    if (used == 0)
        return false;
    // The proxy speaks HTTP/1.1 to the client, whatever the backend spoke: a kept connection
    // then stays kept without a keep-alive line.
    if (memcmp(ex->out, "HTTP/1.0", 8) == 0)
        ex->out[7] = '1';
    memcpy(ex->out + used, "\r\n", 2);
    state->head_held = used + 2;
    state->head_sent = true;
    request_log_response_head(ex->log, status, used + 2);
    return true;
}

// The response has ended: its connection goes back before the client has the last bytes, so that
// the next request, of this client or another, finds it in the backend pool.
static void end_response(Exchange *ex)
{
    ex->state.done = true;
    const InBuffer *in = &ex->from_backend;
    // Bytes after the response's end were not asked for: the connection is not reused.
    bool reusable = message_parser_keeps_alive(&ex->response) && in->parsed == in->end && ex->facts.complete;
    ex->sink.release_backend(ex->sink.context, reusable);
}

// A head of the response is complete at [in->start, head_end): interim, final or the switch of
// protocols. False when the exchange must end.
static bool on_response_head(Exchange *ex, size_t head_end, bool *fail)
{
    const RequestFacts *facts = &ex->facts;
    ResponseState *state = &ex->state;
    InBuffer *in = &ex->from_backend;
    const char *head = ex->backend_buf + in->start;
    size_t head_length = head_end - in->start;
    int status = message_parser_status(&ex->response);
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
        // The engine passes the head on with the bytes behind it, as they came.
        request_log_response_head(ex->log, status, head_length);
        ex->log->bytes_out += (long long)head_length;
        return false;
    }
    if (status >= 100 && status < 200) {
        in->start = head_end;
        // HTTP/1.0 clients do not know interim responses.
        if (facts->minor == 0)
            return true;
        ex->log->head_bytes_out += (long long)head_length;
        return to_client(ex, head, head_length);
    }
    if (!facts->complete || facts->upgrade || !facts->keep_alive || message_parser_needs_close(&ex->response))
        state->close_after = true;
    if (facts->method == METHOD_HEAD) {
        // No body follows, whatever the head announces.
        end_response(ex);
        message_parser_restart(&ex->response);
    }
    in->start = head_end;
    return hold_response_head(ex, head, head_length, status);
}

// Parses and passes on the backend bytes; a rewritten head waits in out until the bytes behind it
// have come or the call ends.
static bool take_response_bytes(Exchange *ex, bool *fail)
{
    ResponseState *state = &ex->state;
    InBuffer *in = &ex->from_backend;
    request_log_answered(ex->log);
    // A message without a body ends on the parser's next call, which may take no byte at all.
    bool after_head = false;
    while ((in->parsed < in->end || after_head) && !state->done) {
        size_t used = 0;
        ex->response.unchunk_to = state->unchunk ? ex->backend_buf + in->start : nullptr;
        HttpEvent event =
            message_parser_feed(&ex->response, ex->backend_buf + in->parsed, in->end - in->parsed, &used);
        in->parsed += used;
        after_head = event == HTTP_HEAD_DONE;
        if (event == HTTP_REFUSED) {
            *fail = true;
            return false;
        }
        if (event == HTTP_HEAD_DONE) {
            if (!on_response_head(ex, in->parsed, fail))
                return false;
            continue;
        }
        if (!state->head_sent)
            continue;
        if (event == HTTP_MESSAGE_DONE)
            end_response(ex);
        // Body bytes pass as they came, chunk framing and trailers included, unless the parser
        // took the framing out.
        const char *end = state->unchunk ? ex->response.unchunk_to : ex->backend_buf + in->parsed;
        if (!write_response(ex, ex->backend_buf + in->start, (size_t)(end - (ex->backend_buf + in->start))))
            return false;
        in->start = in->parsed;
    }
    if (!state->head_sent && in->end - in->start >= RESPONSE_HEAD_LIMIT) {
        *fail = true;
        return false;
    }
    // A head with no body bytes behind it in this read (HEAD, 204, a body still on its way).
    return write_response(ex, nullptr, 0);
}

bool exchange_take_response(Exchange *ex, bool *fail)
{
    bool going_on = take_response_bytes(ex, fail);
    // A head still held when the exchange fails is never written: head_held says only that.
    give_out(ex);
    return going_on;
}

void exchange_compact_backend(Exchange *ex)
{
    InBuffer *in = &ex->from_backend;
    if (in->start == in->end) {
        in->start = in->parsed = in->end = 0;
    } else if (in->start > 0) {
        memmove(ex->backend_buf, ex->backend_buf + in->start, in->end - in->start);
        in->parsed -= in->start;
        in->end -= in->start;
        in->start = 0;
    }
}

// Nothing of the response has reached the client yet: it learns why.
static ExchangeVerdict failed_response(const Exchange *ex)
{
    const ResponseState *state = &ex->state;
    return !state->head_sent || state->head_held > 0 ? VERDICT_BAD_RESPONSE : VERDICT_CLOSE;
}

ExchangeVerdict exchange_stopped(const Exchange *ex, bool fail)
{
    if (ex->state.upgraded)
        return VERDICT_UPGRADE;
    // Bytes that do not begin with a status line on a kept connection are most likely the rest
    // of an earlier answer, not one to this request.
    if (fail && !ex->state.any_head && ex->backend.reused && exchange_may_retry(ex))
        return VERDICT_RETRY;
    return fail ? failed_response(ex) : VERDICT_CLOSE;
}

ExchangeVerdict exchange_backend_ended(Exchange *ex)
{
    if (ex->state.head_sent && message_parser_finish(&ex->response)) {
        ex->state.done = true;
        return VERDICT_CLOSE;
    }
    if (!ex->state.any_byte) {
        // Nothing has reached the client: the request may go out on another try.
        return exchange_may_retry(ex) ? VERDICT_RETRY : VERDICT_BACKEND_FAILED;
    }
    return failed_response(ex);
}

void exchange_count_failure(Exchange *ex, TargetTries *tries)
{
    // A new connection's failure counts in backend_link_fail.
    if (ex->backend.fd != -1 && ex->backend.reused)
        target_count_error(ex->backend.route, ex->backend.target_index);
    backend_link_fail(&ex->backend, tries);
}

Admission exchange_admit(Exchange *ex, Settings **current, Route **route, TargetTries *tries, ErrorAnswer *refusal)
{
    settings_refresh(current);
    if (!take_checked(ex))
        return ADMIT_NO_MEMORY;
    if (!exchange_examine_request(ex, refusal))
        return ADMIT_REFUSED;
    // With request ids, the one this request carries on and the log records.
    if ((*current)->request_id) {
        RequestFacts *facts = &ex->facts;
        request_id_choose(ex->client_buf + facts->head_start, facts->head_end - facts->head_start,
                          ex->log->record.request_id);
        facts->request_id = true;
    }
    *route = route_select(*current, ex->checked->path, ex->checked->host_name);
    if (*route == nullptr)
        return ADMIT_NO_ROUTE;
    request_log_route(ex->log, *route);
    if (!exchange_parse_body(ex)) {
        *refusal = ANSWER_BAD_REQUEST;
        return ADMIT_REFUSED;
    }
    // Every target is tried at most once and a kept connection only first (backend_link_fail),
    // so the tries end.
    target_tries_begin(tries, monotonic_ms());
    ex->facts.request_end = ex->client.parsed;
    return ADMIT_GO;
}

void exchange_rewind(Exchange *ex)
{
    ex->client.parsed = ex->facts.request_end;
}

bool exchange_finish(Exchange *ex)
{
    ex->from_backend = {0, 0, 0};
    return !ex->state.close_after;
}

ExchangeVerdict exchange_body_broken(const Exchange *ex)
{
    // Nothing of the response has reached the client yet: it learns why.
    return ex->state.head_sent ? VERDICT_CLOSE : VERDICT_BAD_REQUEST;
}

size_t exchange_linger_bytes(const Exchange *ex)
{
    if (!ex->facts.complete)
        return LINGER_UPLOAD_MAX_BYTES;
    return ex->client.end > ex->client.parsed ? LINGER_MAX_BYTES : 0;
}
