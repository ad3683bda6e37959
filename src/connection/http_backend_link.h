// The backend connection of a per-request session: one at a time, kept after a response for the
// next request to the same route while the backend keeps it open, and handed to the route's pool
// of idle connections when the session moves to another route or ends.
#pragma once

#include "connection/session_registry.h"
#include "core/proxy_state.h"

struct BackendLink {
    Route *route;            // the route fd belongs to; nullptr while there is none
    int fd;                  // -1 while closed
    bool reused;             // fd served an earlier request before the current one
    bool reusable;           // the last response left fd clean for another request
    SessionEntry *session;
};

void backend_link_init(BackendLink *link, SessionEntry *session);

// The connection for route: the kept one when it is for this route (with check, only when the
// backend has neither closed it nor sent anything unasked), else one from the route's pool, else
// a new one. -1 when none can be made. Without the check a closed kept connection shows as a
// failure before any answer, which an idempotent request survives by a retry.
int backend_link_open(BackendLink *link, Route *route, bool check);

// A new connection for route, for a request whose reused connection failed: neither the kept
// one nor the pool. -1 when it cannot be made.
int backend_link_open_new(BackendLink *link, Route *route);

// After a response: keeps the connection for the next request when reusable, else closes it.
void backend_link_release(BackendLink *link, bool reusable);

void backend_link_close(BackendLink *link);

// At the end of the session: a reusable connection goes to its route's pool, any other closes.
void backend_link_finish(BackendLink *link);

// The connection leaves the link to a raw relay, which closes it.
int backend_link_hand_over(BackendLink *link);
