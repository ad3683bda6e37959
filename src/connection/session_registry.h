// The list of client sessions still running, so that a stop can end the ones that outlive its
// drain before the TLS context and the state record are released or cleared.
#pragma once

struct SessionEntry {
    int client_fd;
    int backend_fd;          // -1 while the session has no backend socket
    bool ended;              // the stop has shut this session's sockets down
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

// Shuts down both sockets of every registered session, which wakes every blocked read, write and
// wait, so that each session thread ends promptly.
void sessions_end_all(void);
