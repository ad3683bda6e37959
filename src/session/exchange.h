// The buffer-level rules of one per-request exchange, shared by both engines: how a request head
// is taken and examined, what part of the buffer may go to the backend, how the response head is
// rewritten and held, when a try may be repeated and what the response's end means for the
// connection. The engines only move the bytes: the threads write them at once, an event loop
// queues them for the sockets' readiness.
#pragma once

#include <stddef.h>

#include "core/buffer_stock.h"
#include "http/client_cert_lines.h"
#include "http/forward_head.h"
#include "http/message_parser.h"
#include "http/request_check.h"
#include "session/backend_link.h"
#include "session/error_answer.h"
#include "session/request_log.h"
#include "transport/tls_peer.h"

constexpr size_t CLIENT_BUF_SIZE = 16384;
// What an exchange that waits for its sockets keeps its bytes in when they fit: a usual request
// head, or the rest of a response head. Reads always go to a buffer of the full size.
constexpr size_t SMALL_BUF_SIZE = 2048;
constexpr size_t REQUEST_HEAD_LIMIT = 16383;
constexpr size_t BACKEND_BUF_SIZE = 16384;
constexpr size_t RESPONSE_HEAD_LIMIT = 16383;
// A rewritten head and the body bytes that go out in the same write.
constexpr size_t OUT_BUF_SIZE = FORWARD_HEAD_SIZE + CLIENT_BUF_SIZE;
// A forwarded head with the client-certificate lines, which take room the body may otherwise use.
constexpr size_t FORWARD_HEAD_WITH_CERT_SIZE = FORWARD_HEAD_SIZE + client_cert_lines_max(TLS_SUBJECT_SIZE);
static_assert(FORWARD_HEAD_WITH_CERT_SIZE <= OUT_BUF_SIZE, "the head with the certificate lines fits out");
// A rewritten trailer section: each field line of at least four bytes grows by one space at most.
constexpr size_t TRAILERS_OUT_SIZE = CLIENT_BUF_SIZE + CLIENT_BUF_SIZE / 4 + 2;
// No trailer section has begun.
constexpr size_t NO_TRAILERS = (size_t)-1;
// The most one call of exchange_send_request or exchange_forward_body hands to_backend, and of
// exchange_take_response hands to_client, between two reads: what a queue of an engine that
// does not write at once must hold.
constexpr size_t EXCHANGE_TO_BACKEND_MAX = FORWARD_HEAD_SIZE + CLIENT_BUF_SIZE + TRAILERS_OUT_SIZE;
constexpr size_t EXCHANGE_TO_CLIENT_MAX = OUT_BUF_SIZE + BACKEND_BUF_SIZE;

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
    bool request_id;             // it carries the id in log.record.request_id to the backend
    size_t request_end;          // with sent_whole: one past its last byte
};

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

// Where an exchange's bytes go. Each write takes all the bytes or fails.
struct ExchangeSink {
    void *context;
    bool (*to_client)(void *context, const char *data, size_t length);
    bool (*to_backend)(void *context, const char *data, size_t length);
    // The response has ended: the backend connection goes to the backend pool when reusable, else closes.
    void (*release_backend)(void *context, bool reusable);
};

struct Exchange {
    const char *peer_ip;
    const ClientAddress *client_address;  // the session's client, for the log
    bool is_tls;
    const TlsPeer *tls_peer;     // the site and client certificate of a TLS connection, else nullptr
    ExchangeSink sink;
    MessageParser request;
    MessageParser response;
    BackendLink backend;
    InBuffer client;
    InBuffer from_backend;
    // Where the request's trailer section begins in client_buf: its bytes are held there until
    // the request ends, and then go on rewritten. NO_TRAILERS before the last chunk.
    size_t trailers_at;
    RequestFacts facts;          // of the request being served
    ResponseState state;         // of the current try's response
    // Of the request being served, for the access log and its request id: the caller's, off the
    // connection threads' stack, whose budget it would strain.
    RequestLog *log;
    // The buffers below are taken from stock as the bytes need them and given back when they
    // hold nothing (exchange_settle): a busy connection costs what it holds, not the worst case.
    BufferStock *stock;
    // The target and host of the request being served as the rules took them, from its
    // examination on; nullptr once settled, when a try rebuilds it from the head.
    CheckedRequest *checked;
    char *client_buf;            // client_size bytes, or nullptr while nothing is held
    size_t client_size;
    char *backend_buf;           // backend_size bytes, or nullptr while nothing is held
    size_t backend_size;
    char *out;                   // OUT_BUF_SIZE bytes during a call that rewrites a head, else nullptr
};

// stock gives the buffers and must outlive the exchange; exchange_end gives them back.
void exchange_init(Exchange *ex, const ClientAddress *client, bool is_tls, SessionEntry *session,
                   const ExchangeSink *sink, RequestLog *log, BufferStock *stock);

// The client buffer at its full size (CLIENT_BUF_SIZE), bytes kept, before a read into it; false
// when out of memory.
bool exchange_client_room(Exchange *ex);

// The backend buffer at its full size (BACKEND_BUF_SIZE), bytes kept, before a read into it;
// false when out of memory.
bool exchange_backend_room(Exchange *ex);

// The exchange waits for its sockets: a buffer that holds nothing goes back, bytes that fit a
// small buffer move into one, and the checked request goes (a try rebuilds it). Offsets into the
// buffers stay as they were.
void exchange_settle(Exchange *ex);

// Gives every buffer back; the exchange takes them again as it goes on.
void exchange_end(Exchange *ex);

// A TLS connection's site and client certificate, for the site's Host rule and the certificate
// lines; the record must outlive the exchange.
void exchange_set_tls_peer(Exchange *ex, const TlsPeer *peer);

// A request head is about to be read: no trailer section has begun.
void exchange_head_begin(Exchange *ex);

// Moves the client bytes not yet passed on to the start of the buffer.
void exchange_compact_client(Exchange *ex);

// How far the parser got in the request head with the bytes buffered.
enum HeadStep {
    HEAD_STEP_DONE,              // the head is complete at client.parsed
    HEAD_STEP_MORE,              // more bytes are needed, and there is room for them
    HEAD_STEP_MALFORMED,
    HEAD_STEP_UNKNOWN_METHOD,    // a method token the parser does not know
    HEAD_STEP_TOO_LARGE,
};
HeadStep exchange_parse_head(Exchange *ex);

// The answer to a head that exchange_parse_head refused (neither DONE nor MORE).
ErrorAnswer exchange_head_answer(HeadStep step);

// How a request whose head is in goes on.
enum Admission {
    ADMIT_GO,                    // routed, its tries begun: the first try goes out
    ADMIT_REFUSED,               // the answer in *refusal ends the connection
    ADMIT_NO_ROUTE,              // no route takes it: the 404 ends the connection
    ADMIT_NO_MEMORY,             // no room to examine it: the connection ends without an answer
};

// The head is in: each request follows the settings current now (refreshed into *current;
// the TLS session keeps the context it was set up with), is examined, routed into *route, and
// the body bytes that came with its head are checked before anything reaches the backend; then
// its tries begin, and the request's end is noted for exchange_rewind.
Admission exchange_admit(Exchange *ex, Settings **current, Route **route, TargetTries *tries, ErrorAnswer *refusal);

// Before each try: it goes out from the bytes still in the buffer.
void exchange_rewind(Exchange *ex);

// Takes the facts of the head just parsed into ex->facts and ex->checked, which must be held;
// false with the answer for a request the proxy refuses although the parser took it.
bool exchange_examine_request(Exchange *ex, ErrorAnswer *refusal);

// Parses the body bytes buffered, up to the end of the request; false when they break its
// framing, or when a trailer section does not fit the buffer.
bool exchange_parse_body(Exchange *ex);

// Starts a try of the request: a fresh response, and whether the request is whole to retry.
void exchange_try_begin(Exchange *ex);

// Sends the forwarded head and the body bytes parsed so far; the forwarded bytes stay in the
// buffer for a retry. False when the head does not fit or the backend cannot take it.
bool exchange_send_request(Exchange *ex);

// Passes on request body bytes that have arrived; false when the client's framing breaks. A
// failed send is no reason to stop: the backend may have answered early, and its answer or its
// close shows at the next read from it.
bool exchange_forward_body(Exchange *ex);

// A request that is safe to repeat and still held whole may go out on another try.
bool exchange_may_retry(const Exchange *ex);

// Parses and passes on the backend bytes in from_backend, the first of them at any_byte. False
// when the exchange must end: *fail for a response that breaks, else the state says how.
bool exchange_take_response(Exchange *ex, bool *fail);

// Keeps the response bytes not yet passed on at the start of the backend buffer.
void exchange_compact_backend(Exchange *ex);

// The response has ended (state.done): true when the connection takes the next request, false
// when it closes.
bool exchange_finish(Exchange *ex);

// How an exchange that cannot go on ends.
enum ExchangeVerdict {
    VERDICT_CLOSE,               // the connection ends: nothing more goes to the client
    VERDICT_RETRY,               // the try failed before any answer; the request goes out again
    VERDICT_BACKEND_FAILED,      // the 502 of a backend that failed (exchange_count_failure first)
    VERDICT_BAD_RESPONSE,        // the 502 of a response that broke before the client saw any of it
    VERDICT_UPGRADE,             // a 101: the raw relay takes over both connections
    VERDICT_BAD_REQUEST,         // the 400 of a body whose framing broke before any response reached the client
};

// exchange_take_response returned false.
ExchangeVerdict exchange_stopped(const Exchange *ex, bool fail);

// exchange_forward_body returned false: the client's framing broke.
ExchangeVerdict exchange_body_broken(const Exchange *ex);

// The backend closed or failed: the end of a close-delimited body (state.done), or a failure.
ExchangeVerdict exchange_backend_ended(Exchange *ex);

// Before VERDICT_BACKEND_FAILED's answer: the failure counts against the target and the
// connection closes.
void exchange_count_failure(Exchange *ex, TargetTries *tries);

// A response has ended the connection: how many bytes its lingering close reads away at most, 0
// for a close without one. The client may still be sending when its request has not been read
// whole (a backend may answer an upload early: LINGER_UPLOAD_MAX_BYTES) or bytes of later
// requests wait unread (LINGER_MAX_BYTES). Closing with bytes unread resets the connection, and a
// reset can destroy the answer before the client reads it.
size_t exchange_linger_bytes(const Exchange *ex);
