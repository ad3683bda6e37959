// The lingering close after an answer that ends a connection: its bounds, and the step that reads
// away what the client still sends. Closing with bytes unread would reset the connection, and a
// reset can destroy the answer before the client has read it. The connection threads, the event
// engine and the refused clients' thread wait in their own ways and share these.
#pragma once

#include <stddef.h>
#include <stdint.h>

// At most this long and this much in all; it ends after a pause of LINGER_QUIET_MS (where the
// waiter can tell a pause), so that no client holds the connection by sending for ever.
constexpr int LINGER_TOTAL_MS = 2000;
constexpr int LINGER_QUIET_MS = 500;
constexpr size_t LINGER_MAX_BYTES = 1 << 20;
constexpr size_t LINGER_READ_SIZE = 4096;
// After a backend's answer to a request whose body is still arriving: a client that has not seen
// the answer goes on sending its upload (a browser reads no answer before the upload has gone
// out), and a close before all of it is read would reset the connection under the answer. Only
// the time bounds end this lingering close.
constexpr size_t LINGER_UPLOAD_MAX_BYTES = SIZE_MAX;

enum LingerRead {
    LINGER_WAITS,                // nothing more for now: the wait goes on
    LINGER_OVER,                 // the client closed, the socket failed, or max_bytes came in all
};

// Reads away, without waiting, what fd holds now, counting it in *discarded, until *discarded
// reaches max_bytes (LINGER_MAX_BYTES, or LINGER_UPLOAD_MAX_BYTES after an early answer). Raw
// socket bytes are discarded unread: under TLS they are records nobody will decrypt.
LingerRead linger_discard(int fd, size_t *discarded, size_t max_bytes);
