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
// A response's trailer section, passed on as a trailing HEADERS frame; a larger one is dropped.
constexpr size_t H2_TRAILERS_SIZE = 4096;
// The pseudo-header values of a request, back to back.
constexpr size_t H2_PSEUDO_SIZE = 8192;

enum H2Pseudo { PSEUDO_METHOD, PSEUDO_SCHEME, PSEUDO_AUTHORITY, PSEUDO_PATH, PSEUDO_COUNT };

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
    bool trailers_dropped;       // the section did not fit
    size_t trailers_length;      // a placeholder start line, then the section as it came
    size_t out_start;            // response body bytes in [out_start, out_end) of out
    size_t out_end;
    char pseudo[H2_PSEUDO_SIZE];
    char head[REQUEST_HEAD_LIMIT];
    char body[H2_REQUEST_BODY_SIZE];
    char response_head[H2_RESPONSE_HEAD_SIZE];
    char out[H2_RESPONSE_BODY_SIZE];
    char trailers[H2_TRAILERS_SIZE];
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

// The stop: GOAWAY with the last stream id; the open streams finish.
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
