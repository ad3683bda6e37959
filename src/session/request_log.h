// What a session keeps of one request (or of a tunnel connection) for its access log line, filled
// where both engines share the code (the exchange rules, the tunnel steps), and the line's hand-off
// to the log's buffers once the request is over.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/net_address.h"
#include "core/proxy_state.h"
#include "http/log_line.h"
#include "transport/client_stream.h"

// Room for the reason of a fixed answer: its body's one line.
constexpr size_t LOG_REASON_SIZE = 64;

struct RequestLog {
    bool begun;                  // a request's facts are taken; its line is still to come
    long long start_ms;          // monotonic_ms at its first bytes; 0: none yet
    long long head_ms;           // at the end of its head
    long long sent_ms;           // when it went out to the backend; 0: never
    long long answered_ms;       // the backend's first byte; 0: none
    long long bytes_in;          // of the request, from the client
    long long bytes_out;         // of its answer, to the client
    long long head_bytes_out;    // of them, the heads
    const Route *route;          // the route and target it went to; nullptr: none
    int32_t target_index;
    char reason[LOG_REASON_SIZE];
    LogRequest record;           // the texts of its head, its status
};

// Empties the log for the next request.
void request_log_reset(RequestLog *log);

// The first bytes of a request have come: its time runs from now.
void request_log_started(RequestLog *log);

// The request's head (complete, or what a refused one holds) at [head, head + length): its line
// will be written.
void request_log_head(RequestLog *log, const char *head, size_t length);

// A response head of length bytes with its status is on its way to the client.
void request_log_response_head(RequestLog *log, int status, size_t length);

// The request's route is chosen (its target not yet, and perhaps never).
void request_log_route(RequestLog *log, const Route *route);

// The request goes out to target of route.
void request_log_sent(RequestLog *log, const Route *route, int32_t target_index);

// The backend's first byte of an answer to the request has come.
void request_log_answered(RequestLog *log);

// The proxy answers the request itself with the answer's bytes: its status, and the answer's
// body as the reason.
void request_log_answer(RequestLog *log, const char *answer, size_t length);

// The request is over: its line goes to the log when the settings have one. client is the
// session's client (the socket's peer, or the one a PROXY header named); stream gives the TLS
// facts. Resets the log either way.
void request_log_end(RequestLog *log, const Settings *settings, const ClientStream *stream,
                     const ClientAddress *client);
