// Request head reader: collects bytes off the client stream up to the first blank line.
#include "transport/request_head_read.h"

#include <string.h>

bool request_head_read(ClientStream *stream, RequestHead *head)
{
    head->received = 0;
    head->buf[0] = '\0';
    // Searches see buf as a NUL-terminated text: a NUL byte from the client hides what follows.
    // text_end is where that text ends, so each read is searched once, not the whole buffer.
    size_t text_end = 0;
    for (;;) {
        long n = client_read(stream, head->buf + head->received, HEAD_BUF_SIZE - 1 - head->received);
        if (n == CLIENT_END)
            return false;
        if (n == CLIENT_RETRY) {
            client_wait_retry(stream);
            continue;
        }
        size_t before = head->received;
        head->received += (size_t)n;
        head->buf[head->received] = '\0';
        if (text_end == before) {
            const char *nul = (const char *)memchr(head->buf + before, '\0', (size_t)n);
            text_end = nul != nullptr ? (size_t)(nul - head->buf) : head->received;
            // A blank line may straddle the previous read, so look back three bytes.
            size_t from = before >= 3 ? before - 3 : 0;
            const char *blank = (const char *)memmem(head->buf + from, text_end - from, "\r\n\r\n", 4);
            if (blank != nullptr) {
                head->head_end = (size_t)(blank - head->buf);
                return true;
            }
        }
        if (head->received == HEAD_BUF_SIZE - 1)
            return false;
    }
}
