// TLS records gathered for one send: a loop that writes several records in a round hands them
// to the kernel in one system call instead of one each.
#pragma once

#include <stddef.h>

// Four full TLS records (16 KiB of payload each, with their header, tag and content type).
constexpr size_t SEND_BATCH_SIZE = (size_t)4 * (16384 + 256);

struct SendBatch {
    size_t start;                // bytes not yet sent: [start, end) of buf
    size_t end;
    unsigned char buf[SEND_BATCH_SIZE];
};

void send_batch_init(SendBatch *batch);

bool send_batch_empty(const SendBatch *batch);

// Takes all length bytes when they fit behind what waits; false, taking none, when they do not.
bool send_batch_put(SendBatch *batch, const unsigned char *data, size_t length);

// How one send of what waits went.
enum BatchSend {
    BATCH_SENT,                  // nothing waits any more
    BATCH_FULL,                  // the socket took less than all: the rest waits for room
    BATCH_FAILED,                // the connection is gone (errno says why)
};
BatchSend send_batch_flush(SendBatch *batch, int fd);
