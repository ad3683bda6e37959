// TLS records gathered for one send, and the send of what waits.
#include "transport/send_batch.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

void send_batch_init(SendBatch *batch)
{
    batch->start = 0;
    batch->end = 0;
}

bool send_batch_empty(const SendBatch *batch)
{
    return batch->start == batch->end;
}

bool send_batch_put(SendBatch *batch, const unsigned char *data, size_t length)
{
    if (batch->start > 0) {
        memmove(batch->buf, batch->buf + batch->start, batch->end - batch->start);
        batch->end -= batch->start;
        batch->start = 0;
    }
    if (sizeof batch->buf - batch->end < length)
        return false;
    memcpy(batch->buf + batch->end, data, length);
    batch->end += length;
    return true;
}

BatchSend send_batch_flush(SendBatch *batch, int fd)
{
    while (batch->start < batch->end) {
        ssize_t n = send(fd, batch->buf + batch->start, batch->end - batch->start, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return BATCH_FULL;
        if (n < 0)
            return BATCH_FAILED;
        batch->start += (size_t)n;
    }
    batch->start = 0;
    batch->end = 0;
    return BATCH_SENT;
}
