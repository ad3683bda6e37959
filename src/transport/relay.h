// The two-way relay between the client and its backend once the head has been forwarded.
#pragma once

#include "core/proxy_state.h"
#include "transport/client_stream.h"

constexpr size_t RELAY_CHUNK_SIZE = 16384;

// What the backend's first bytes said, for a tunnel's log line.
struct RelayFirst {
    int32_t status;              // of an HTTP/1.x status line at the start; 0: none
    long long at_ms;             // monotonic_ms when they came; 0: none came
};

// The target a tunnel relays to, whose passive health the relay keeps: the backend's first byte
// shows that it works; a close or reset before any byte, while the client is still there and no
// stop is under way, is a failure of it.
struct RelayTarget {
    Route *route;
    int32_t target_index;
};

// Copies bytes both ways until one direction ends; closes backend_fd before it returns. With
// first, the backend's first bytes are looked at (without taking them) before they move. health:
// the target to judge, or nullptr (an upgrade, whose answer has already come).
void relay_run(ClientStream *stream, int backend_fd, RelayFirst *first, const RelayTarget *health);

// The status of the HTTP/1.x status line that backend_fd's next bytes begin with, into first,
// looked at without taking them; waits for them unless dont_wait. False while none have come
// (dont_wait).
bool relay_peek_status(int backend_fd, bool dont_wait, RelayFirst *first);
