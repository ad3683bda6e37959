// The lingering close after an answer that ends a connection: its bounds, and the step that reads
// away what the client still sends. Closing with bytes unread would reset the connection, and a
// reset can destroy the answer before the client has read it. The connection threads, the event
// engine and the refused clients' thread wait in their own ways and share these.
#pragma once

#include <stddef.h>

// At most this long and this much in all; it ends after a pause of LINGER_QUIET_MS (where the
// waiter can tell a pause), so that no client holds the connection by sending for ever.
constexpr int LINGER_TOTAL_MS = 2000;
constexpr int LINGER_QUIET_MS = 500;
constexpr size_t LINGER_MAX_BYTES = 1 << 20;
constexpr size_t LINGER_READ_SIZE = 4096;

enum LingerRead {
    LINGER_WAITS,                // nothing more for now: the wait goes on
    LINGER_OVER,                 // the client closed, the socket failed, or LINGER_MAX_BYTES came
};

// Reads away, without waiting, what fd holds now, counting it in *discarded. Raw socket bytes
// are discarded unread: under TLS they are records nobody will decrypt.
LingerRead linger_discard(int fd, size_t *discarded);
