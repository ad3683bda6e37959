// One access log line: the facts of a request (or of a tunnel connection) as plain text fields,
// and their line in the combined format or as one JSON object, every field from a client or a
// backend escaped so that no byte it sends can end the line or a field.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/net_address.h"
#include "http/request_id.h"

enum LogFormat : int32_t { LOG_FORMAT_COMBINED, LOG_FORMAT_JSON };

// Each field is cut to its size - 1 bytes: a line has a bounded length whatever a client sends.
constexpr size_t LOG_METHOD_SIZE = 32;
constexpr size_t LOG_TARGET_SIZE = 2048;
constexpr size_t LOG_PROTOCOL_SIZE = 16;
constexpr size_t LOG_HOST_SIZE = 256;
constexpr size_t LOG_HEADER_SIZE = 512;       // Referer, User-Agent
constexpr size_t LOG_REQUEST_ID_SIZE = REQUEST_ID_SIZE;
constexpr size_t LOG_TARGET_ADDRESS_SIZE = ADDRESS_TEXT_SIZE + 8;  // "[address]:port"

// The client's and the backend's texts, escaped, take at most six bytes a byte (JSON's \u00HH);
// the rest of a line (names, numbers, times, the TLS names) stays well within the remainder.
constexpr size_t LOG_CLIENT_TEXT_MAX = LOG_METHOD_SIZE + LOG_TARGET_SIZE + LOG_PROTOCOL_SIZE + LOG_HOST_SIZE +
                                       2 * LOG_HEADER_SIZE + LOG_REQUEST_ID_SIZE;
constexpr size_t LOG_LINE_SIZE = 6 * LOG_CLIENT_TEXT_MAX + 1024;

struct LogRequest {
    long long time_ms;                        // wall clock at the end, milliseconds since 1970 (UTC)
    char client_ip[ADDRESS_TEXT_SIZE];
    int32_t client_port;
    char method[LOG_METHOD_SIZE];             // empty: no request line was read
    char target[LOG_TARGET_SIZE];
    char protocol[LOG_PROTOCOL_SIZE];
    char host[LOG_HOST_SIZE];
    char referer[LOG_HEADER_SIZE];
    char user_agent[LOG_HEADER_SIZE];
    char request_id[LOG_REQUEST_ID_SIZE];     // empty: none
    int32_t status;                           // 0: no status is known
    long long bytes_received;                 // from the client
    long long bytes_sent;                     // to the client, heads included
    long long body_bytes_sent;                // to the client, heads left out
    long long duration_ms;
    long long connect_ms;                     // -1: no backend connection
    long long first_byte_ms;                  // -1: no byte of an answer
    int32_t route;                            // index in the route table; -1: none
    char target_address[LOG_TARGET_ADDRESS_SIZE];  // empty: none
    const char *tls_version;                  // nullptr for a plain client
    const char *tls_suite;
    const char *reason;                       // why the proxy answered itself; nullptr otherwise
};

// Empties record for a new request: no text, no status, no backend.
void log_request_clear(LogRequest *record);

// Takes the request line's three parts and the Host, Referer, User-Agent and X-Request-Id values
// from a head of length bytes that begins with its request line. A head the parser refused
// gives what its first line holds.
void log_request_take_head(LogRequest *record, const char *head, size_t length);

// The line for record, newline included, into out (LOG_LINE_SIZE bytes); its length.
size_t log_line_format(const LogRequest *record, LogFormat format, char *out);

// The body's length of an answer of length bytes: what follows its blank line.
size_t log_answer_body_length(const char *answer, size_t length);
