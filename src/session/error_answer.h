// The short answers to requests the proxy refuses or cannot serve. Each one closes the
// connection, after a lingering close.
#pragma once

#include "transport/client_stream.h"

enum ErrorAnswer {
    ANSWER_BAD_REQUEST,          // 400: the head or the framing is malformed
    ANSWER_HEAD_TOO_LARGE,       // 431: the head does not fit 16383 bytes
    ANSWER_HEAD_TIMEOUT,         // 408: the head did not arrive within header_timeout_ms
    ANSWER_NOT_IMPLEMENTED,      // 501: CONNECT, which a reverse proxy does not tunnel
    ANSWER_UNKNOWN_METHOD,       // 501: a method token the parser does not know
    ANSWER_VERSION,              // 505: not HTTP/1.x
    ANSWER_BAD_RESPONSE,         // 502: the backend's response is malformed
    ANSWER_GATEWAY_TIMEOUT,      // 504: no byte of a response within response_timeout_ms
    ANSWER_MISDIRECTED,          // 421: a Host of another site than the handshake's
};

// Room for the longest status line, the fixed header lines and a short body.
constexpr size_t ERROR_ANSWER_SIZE = 256;

// The answer's bytes, written into out (ERROR_ANSWER_SIZE bytes); their length, 0 when they do
// not fit.
size_t error_answer_text(ErrorAnswer answer, char *out);

// Writes the answer and lingers (client_stream_linger); the caller then ends the connection.
void error_answer_write(ClientStream *stream, ErrorAnswer answer);

// The same for a fixed answer of length bytes that ends the connection.
void final_answer_write(ClientStream *stream, const char *answer, size_t length);
