// Fixed answers, each a status line, a short text body and the close, then the lingering close.
#include "session/error_answer.h"

#include <stdio.h>
#include <string.h>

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
    {"421 Misdirected Request", "host is not a name of this connection's site\n"},
};

static_assert(sizeof ANSWERS / sizeof ANSWERS[0] == ANSWER_MISDIRECTED + 1, "one text per answer");

size_t error_answer_text(ErrorAnswer answer, char *out)
{
    const AnswerText *text = &ANSWERS[answer];
    int length = snprintf(out, ERROR_ANSWER_SIZE,
                          "HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
                          text->status, strlen(text->body), text->body);
    return length > 0 && (size_t)length < ERROR_ANSWER_SIZE ? (size_t)length : 0;
}

void error_answer_write(ClientStream *stream, ErrorAnswer answer)
{
    char buf[ERROR_ANSWER_SIZE];
    size_t length = error_answer_text(answer, buf);
    if (length > 0)
        final_answer_write(stream, buf, length);
}

void final_answer_write(ClientStream *stream, const char *answer, size_t length)
{
    if (client_write_all(stream, answer, length))
        client_stream_linger(stream);
}

