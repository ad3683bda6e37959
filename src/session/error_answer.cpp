// Fixed answers, each a status line, a short text body and the close, then the lingering close.
#include "session/error_answer.h"

#include <stdio.h>
#include <string.h>

// Room for the longest status line, the fixed header lines and a short body.
constexpr size_t ANSWER_SIZE = 256;

struct AnswerText {
    const char *status;
    const char *body;
};

static const AnswerText ANSWERS[] = {
    {"400 Bad Request", "bad request\n"},
    {"431 Request Header Fields Too Large", "request head too large\n"},
    {"408 Request Timeout", "request head not complete in time\n"},
    {"501 Not Implemented", "CONNECT is not supported\n"},
    {"501 Not Implemented", "method not implemented\n"},
    {"505 HTTP Version Not Supported", "only HTTP/1.x is supported\n"},
    {"502 Bad Gateway", "bad response from backend\n"},
    {"504 Gateway Timeout", "backend did not answer in time\n"},
};

static_assert(sizeof ANSWERS / sizeof ANSWERS[0] == ANSWER_GATEWAY_TIMEOUT + 1, "one text per answer");

void error_answer_write(ClientStream *stream, ErrorAnswer answer)
{
    const AnswerText *text = &ANSWERS[answer];
    char buf[ANSWER_SIZE];
    int length = snprintf(buf, sizeof buf,
                          "HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
                          text->status, strlen(text->body), text->body);
    if (length > 0 && (size_t)length < sizeof buf)
        final_answer_write(stream, buf, (size_t)length);
}

void final_answer_write(ClientStream *stream, const char *answer, size_t length)
{
    if (client_write_all(stream, answer, length))
        client_stream_linger(stream);
}

