// The backend connection of a per-request session: one at a time, taken from its route's pool of
// idle connections when one is there, and given back to it after a response that leaves it open.
#pragma once

#include "transport/session_registry.h"
#include "core/proxy_state.h"

struct BackendLink {
    Route *route;            // the route fd belongs to; nullptr while there is none
    int fd;                  // -1 while closed
    bool reused;             // fd served an earlier request before the current one
    SessionEntry *session;
};

void backend_link_init(BackendLink *link, SessionEntry *session);

// The connection for route: an idle one of the route's pool (reused), else a new one, whose
// receive time-out is response_timeout_ms (0: none). -1 when none can be made.
int backend_link_open(BackendLink *link, Route *route, int32_t response_timeout_ms);

// Always a new connection: for the retry of a request that a reused one failed.
int backend_link_open_new(BackendLink *link, Route *route, int32_t response_timeout_ms);

// After a response: gives the connection to the route's pool when reusable, else closes it.
void backend_link_release(BackendLink *link, bool reusable);

void backend_link_close(BackendLink *link);

// The connection leaves the link to a raw relay, which closes it.
int backend_link_hand_over(BackendLink *link);
