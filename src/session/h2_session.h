// One HTTP/2 connection's protocol state on top of libnghttp2's memory interface: the engine hands
// in the bytes it read and takes out the bytes to write; the socket and TLS stay the engine's.
// Each stream becomes one HTTP/1.1 exchange: its request is rebuilt as an HTTP/1.1 head and body
// that the shared exchange rules read like a client's, and what those rules write back to the
// "client" (a rewritten response, or a fixed answer) is turned into HEADERS and DATA.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/proxy_state.h"
#include "http/message_parser.h"
#include "session/exchange.h"

struct nghttp2_session;
struct H2Session;

// Request bytes of a stream that the window lets the client send before the exchange takes
// them: the stream window the proxy announces.
constexpr size_t H2_REQUEST_BODY_SIZE = 65535;
// Response body bytes of a stream waiting for the client's window.
constexpr size_t H2_RESPONSE_BODY_SIZE = 32768;
// A response head as the exchange rules write it (rewritten, with the proxy's lines).
constexpr size_t H2_RESPONSE_HEAD_SIZE = FORWARD_HEAD_SIZE;
// A trailer section, either way: as large as the largest header list (http2_max_header_list),
// which bounds it before this buffer does.
constexpr size_t H2_TRAILERS_SIZE = 16384;
// The pseudo-header values of a request, back to back.
constexpr size_t H2_PSEUDO_SIZE = 8192;

enum H2Pseudo { PSEUDO_METHOD, PSEUDO_SCHEME, PSEUDO_AUTHORITY, PSEUDO_PATH, PSEUDO_COUNT };

// A trailer section of a stream, allocated when its first field comes: few streams carry one.
struct H2Trailers {
    size_t length;
    size_t sent;                 // of a request's: the bytes the exchange has read
    size_t list_size;            // as SETTINGS_MAX_HEADER_LIST_SIZE counts it
    bool too_large;              // of a response's: past the buffer, the stream is reset
    char text[H2_TRAILERS_SIZE];
};

struct H2Stream {
    H2Session *session;
    int32_t id;
    void *owner;                 // the engine's exchange of the stream; nullptr before it starts
    H2Stream *prev;
    H2Stream *next;
    // The request, rebuilt: [head_sent, head_length) of head, then the body.
    size_t pseudo_at[PSEUDO_COUNT];
    size_t pseudo_length[PSEUDO_COUNT];
    bool pseudo_seen[PSEUDO_COUNT];
    size_t pseudo_used;
    size_t cookie_at;            // the cookie fields' values, joined, after the pseudo-header values
    size_t cookie_length;
    size_t list_size;            // of the header list as RFC 9113 counts it
    bool too_large;              // the list passed the limit: the 431
    bool fields_begun;           // the request line is written
    bool has_length;             // a content-length field came
    bool chunked;                // no length and a body follows: the body goes out chunked
    bool request_ended;          // END_STREAM came
    bool last_chunk_sent;
    bool head_ended;             // its header block has ended (the head may still be refused)
    bool head_done;              // the head is complete (its HEADERS frame ended)
    size_t head_length;
    size_t head_sent;
    size_t body_start;           // request body bytes in [body_start, body_end) of body
    size_t body_end;
    // The response, as the exchange writes it.
    MessageParser response;
    bool head_is_head;           // a response to HEAD: no body follows its head
    size_t response_head_length;
    bool response_submitted;     // HEADERS are queued
    bool response_done;          // the whole response is in body (or went out)
    bool deferred;               // the data source waits for bytes
    bool closed;                 // the stream is over on the connection
    bool in_trailers;            // the response's last chunk has come: its trailer section follows
    // The request's trailing HEADERS as the last chunk ("0", the fields, the blank line), and
    // the response's trailer section behind a placeholder start line, as it came.
    H2Trailers *request_trailers;
    H2Trailers *response_trailers;
    size_t out_start;            // response body bytes in [out_start, out_end) of out
    size_t out_end;
    // The buffers, last: h2_stream_init zeroes what comes before them.
    char pseudo[H2_PSEUDO_SIZE];
    char head[REQUEST_HEAD_LIMIT];
    char body[H2_REQUEST_BODY_SIZE];
    char response_head[H2_RESPONSE_HEAD_SIZE];
    char out[H2_RESPONSE_BODY_SIZE];
};

// What the engine does for the session's streams.
struct H2Hooks {
    void *context;
    // The stream's request head is complete: start its exchange. False: the stream is refused.
    bool (*stream_open)(void *context, H2Stream *stream);
    // Bytes came for the exchange to read, or room for it to write: it may go on.
    void (*stream_ready)(void *context, H2Stream *stream);
    // The stream is over on the connection (ended or reset): end its exchange now.
    void (*stream_closed)(void *context, H2Stream *stream);
};

struct H2Session {
    nghttp2_session *ng;
    H2Hooks hooks;
    Http2Settings limits;
    H2Stream *streams;
    int32_t open_streams;
    long long control_second_ms; // the second the control frames below are counted in
    int32_t control_count;
    int32_t window_credit;       // WINDOW_UPDATE frames the DATA sent has earned, not counted above
    bool goaway_sent;            // by the stop: no new stream, the open ones finish
    bool failed;                 // a fatal error: nothing more is read, the output ends it
    bool calm_due;               // a callback found a flood: GOAWAY ENHANCE_YOUR_CALM after the read
    // A header block has begun and not ended (a HEADERS frame waits for its CONTINUATION):
    // header_timeout_ms bounds it.
    bool block_open;
    int32_t block_stream;
    uint32_t blocks_begun;       // header blocks so far: a new one restarts what the timer bounds
    int32_t last_head_id;        // the last stream whose header block ended: what GOAWAY names
};

// Sets up a server session with the limits and queues its SETTINGS. False when out of memory.
bool h2_session_start(H2Session *session, const Http2Settings *limits, const H2Hooks *hooks);
// Frees the session and every stream record (stream_closed is not called).
void h2_session_end(H2Session *session);

// Takes bytes the client sent; false when the connection must end once the output is out.
bool h2_session_receive(H2Session *session, const uint8_t *data, size_t length);

// The next bytes to send, valid until the next call into the session; 0 when none is due now.
size_t h2_session_output(H2Session *session, const uint8_t **data);

// Whether the session has nothing more to do: both sides are done, or a fatal error was sent.
bool h2_session_over(const H2Session *session);

// The stop, or a time limit: GOAWAY with the last stream whose head has come; those streams
// finish, a stream whose header block has not ended is refused (REFUSED_STREAM).
void h2_session_go_away(H2Session *session);

// The exchange side of a stream, in the engine's terms (a byte count, CLIENT_RETRY or
// CLIENT_END): the rebuilt request, read as a client's bytes; the answer, written as to a client.
long h2_stream_read(H2Stream *stream, char *buf, size_t cap);
long h2_stream_write(H2Stream *stream, const char *data, size_t length);

// The exchange of the stream has ended: a response that has not ended resets the stream.
void h2_stream_exchange_over(H2Stream *stream);

// The stream parts below are the session's (h2_stream.cpp), called from its callbacks.
void h2_stream_init(H2Stream *stream, H2Session *session, int32_t id);
// A field of the request's header block; false when the stream must be reset.
bool h2_stream_take_field(H2Stream *stream, const uint8_t *name, size_t name_length, const uint8_t *value,
                          size_t value_length);
// The header block has ended; end_stream: no body follows. False: reset the stream.
bool h2_stream_head_end(H2Stream *stream, bool end_stream);
// Body bytes of the request; false when they do not fit (a window the client overran).
bool h2_stream_take_body(H2Stream *stream, const uint8_t *data, size_t length);
// END_STREAM on the request.
void h2_stream_request_end(H2Stream *stream);
// The data source of the response: copies up to length bytes, sets *eof at the end; returns the
// count, or -1 to wait for more.
long h2_stream_response_data(H2Stream *stream, uint8_t *buf, size_t length, bool *eof);
// The trailer sections (h2_trailers.cpp). A field of the request's trailing HEADERS; false when
// the stream must be reset (the section is over the header list limit, or out of memory).
bool h2_trailers_take_request_field(H2Stream *stream, const uint8_t *name, size_t name_length, const uint8_t *value,
                                    size_t value_length);
// The request has ended: its trailer section, if one came, is whole.
void h2_trailers_end_request(H2Stream *stream);
// The last chunk of a chunked request body with the trailer section that came, as the exchange
// reads it: the bytes copied, 0 once all are read.
long h2_trailers_last_chunk(H2Stream *stream, char *buf, size_t cap);
// Bytes of the response's trailer section as the parser passed them; false when out of memory.
bool h2_trailers_keep_response(H2Stream *stream, const char *data, size_t length);
enum H2TrailersOutcome { TRAILERS_NONE, TRAILERS_SUBMITTED, TRAILERS_TOO_LARGE };
// The response's trailer section as a trailing HEADERS frame, which ends the stream.
H2TrailersOutcome h2_trailers_submit_response(H2Stream *stream);
void h2_trailers_free(H2Stream *stream);
