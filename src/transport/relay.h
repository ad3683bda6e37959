// The two-way relay between the client and its backend once the head has been forwarded.
#pragma once

#include "core/proxy_state.h"
#include "transport/client_stream.h"

constexpr size_t RELAY_CHUNK_SIZE = 16384;

// The target a tunnel relays to, whose passive health the relay keeps: the backend's first byte
// shows that it works; a close or reset before any byte, while the client is still there and no
// stop is under way, is a failure of it.
struct RelayTarget {
    Route *route;
    int32_t target;
};

// Copies bytes both ways until one direction ends; closes backend_fd before it returns. health:
// the target to judge, or nullptr (an upgrade, whose answer has already come).
void relay_run(ClientStream *stream, int backend_fd, const RelayTarget *health);
