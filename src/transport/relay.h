// The two-way relay between the client and its backend once the head has been forwarded.
#pragma once

#include "transport/client_stream.h"

constexpr size_t RELAY_CHUNK_SIZE = 16384;

// Copies bytes both ways until one direction ends; closes backend_fd before it returns.
void relay_run(ClientStream *stream, int backend_fd);
