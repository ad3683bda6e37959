// The list of client sessions still running, so that a stop can end the ones that outlive its
// drain before the TLS context and the state record are released or cleared.
#pragma once

#include "core/atomic_field.h"

// Where a session is between two requests of a kept-alive connection.
constexpr int32_t SESSION_BUSY = 0;
constexpr int32_t SESSION_IDLE = 1;          // waits for a request that has not begun
constexpr int32_t SESSION_IDLE_ENDED = 2;    // the stop has shut it down while it waited

struct SessionEntry {
    int client_fd;
    int backend_fd;          // -1 while the session has no backend socket
    bool ended;              // the stop has shut this session's sockets down
    AtomicI32 idle;          // SESSION_BUSY, SESSION_IDLE or SESSION_IDLE_ENDED
    SessionEntry *prev;
    SessionEntry *next;
};

// Adds a session before its thread starts; client_fd stays registered until session_unregister.
void session_register(SessionEntry *entry, int client_fd);

// Removes the session; called before its client socket is closed, so that a stop never shuts
// down a descriptor number that has been reused.
void session_unregister(SessionEntry *entry);

// Records the backend socket while it is open; untrack it before closing it. A session already
// ended by a stop gets the new socket shut down at once.
void session_track_backend(SessionEntry *entry, int backend_fd);
void session_untrack_backend(SessionEntry *entry);

// Around a wait for the next request of a kept-alive connection: a stop ends idle sessions at
// once rather than after its drain. Each returns false when the session is to end (the proxy
// stops, or stopped it while it waited).
bool session_enter_idle(SessionEntry *entry);
bool session_leave_idle(SessionEntry *entry);

// Shuts down the client socket of every session that waits idle between requests.
void sessions_end_idle(void);

// Shuts down both sockets of every registered session, which wakes every blocked read, write and
// wait, so that each pool thread ends promptly.
void sessions_end_all(void);
