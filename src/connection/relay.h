// The two-way relay between the client and its backend once the head has been forwarded.
#pragma once

#include "connection/client_stream.h"
#include "core/atomic_field.h"

constexpr size_t RELAY_CHUNK_SIZE = 16384;

struct RelayLink {
    ClientStream *stream;
    int backend_fd;
    AtomicI32 *backend_done;     // set by the relay thread when its direction ends
};

// Copies bytes both ways until one direction ends; closes backend_fd before it returns.
void relay_run(ClientStream *stream, int backend_fd);

// Entry of the relay thread: backend to client.
void *backend_to_client(void *link);
