// Request head reader: collects bytes off the client stream up to the first blank line.
#include "transport/request_head_read.h"

bool request_head_read(ClientStream *stream, RequestHead *head)
{
    request_head_begin(head);
    for (;;) {
        long n = client_read(stream, head->buf + head->received, request_head_room(head));
        if (n == CLIENT_END)
            return false;
        if (n == CLIENT_RETRY) {
            client_wait_retry(stream);
            continue;
        }
        int taken = request_head_take(head, (size_t)n);
        if (taken != HEAD_INCOMPLETE)
            return taken == HEAD_COMPLETE;
    }
}
