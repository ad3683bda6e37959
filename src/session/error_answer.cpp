// Fixed answers of the per-request mode, each a status line, a short text body and the close.
#include "session/error_answer.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "core/socket_io.h"

// Room for the longest status line, the fixed header lines and a short body.
constexpr size_t ANSWER_SIZE = 256;

// How long, and how much, a refused client's remaining bytes are read away before the close.
constexpr int LINGER_MS = 500;
constexpr size_t LINGER_MAX_BYTES = 65536;

struct AnswerText {
    const char *status;
    const char *body;
};

static const AnswerText ANSWERS[] = {
    {"400 Bad Request", "bad request\n"},
    {"431 Request Header Fields Too Large", "request head too large\n"},
    {"408 Request Timeout", "request head not complete in time\n"},
    {"501 Not Implemented", "CONNECT is not supported\n"},
    {"505 HTTP Version Not Supported", "only HTTP/1.x is supported\n"},
    {"502 Bad Gateway", "bad response from backend\n"},
    {"504 Gateway Timeout", "backend did not answer in time\n"},
};

// The client may still be sending what was refused; a close with its bytes unread would reset
// the connection and could destroy the answer in flight. So the proxy says it is done writing
// and reads for a moment, until the client closes too.
static void drain_before_close(ClientStream *stream)
{
    if (stream->is_tls)
        return;
    shutdown(stream->fd, SHUT_WR);
    char buf[4096];
    size_t total = 0;
    long long deadline = monotonic_ms() + LINGER_MS;
    while (total < LINGER_MAX_BYTES) {
        long long left = deadline - monotonic_ms();
        if (left <= 0 || wait_for(stream->fd, POLLIN, (int)left) <= 0)
            return;
        ssize_t n = recv(stream->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return;
        total += (size_t)n;
    }
}

static_assert(sizeof ANSWERS / sizeof ANSWERS[0] == ANSWER_GATEWAY_TIMEOUT + 1, "one text per answer");

void error_answer_write(ClientStream *stream, ErrorAnswer answer)
{
    const AnswerText *text = &ANSWERS[answer];
    char buf[ANSWER_SIZE];
    int length = snprintf(buf, sizeof buf,
                          "HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
                          text->status, strlen(text->body), text->body);
    if (length > 0 && (size_t)length < sizeof buf && client_write_all(stream, buf, (size_t)length))
        drain_before_close(stream);
}

