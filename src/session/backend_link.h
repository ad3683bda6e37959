// The backend connection of a per-request session: one at a time, to the target its route's
// balance chooses, taken from the backend pool (that target's idle connections) when one is there, and
// given back to it after a response that leaves it open.
#pragma once

#include "transport/backend_choice.h"
#include "transport/session_registry.h"
#include "core/proxy_state.h"

struct BackendLink {
    Route *route;            // the route fd belongs to; nullptr while there is none
    int32_t target_index;    // its target, in flight while fd is open; -1 while there is none
    int fd;                  // -1 while closed
    bool reused;             // fd served an earlier request before the current one
    SessionEntry *session;   // the threads' registry entry; null on the event engine
};

void backend_link_init(BackendLink *link, SessionEntry *session);

// The connection for the next try of a request from client: the target tries and route
// choose, an idle connection of its backend pool when tries still allow reuse, else a new one (a
// failed connect moves on to the next target) that begins with the target's PROXY header, if
// any, and whose receive time-out is response_timeout_ms (0: none).
// Counts the request's hit once per target. -1 when no target is left to try.
int backend_link_open(BackendLink *link, Route *route, const ClientAddress *client, TargetTries *tries,
                      int32_t response_timeout_ms);

// For an engine that connects by itself: the link takes fd, a connection to the route's target
// (in flight until the link lets go of it), reused when it came from the backend pool. Returns fd.
int backend_link_attach(BackendLink *link, Route *route, int32_t target_index, int fd, bool reused);

// The request's hit on target, counted once per target however many tries it takes.
void backend_link_count_hit(Route *route, int32_t target_index, TargetTries *tries);

// The try ended before any byte of an answer: a reused connection may have been closed by the
// backend while idle, so the next try takes a new one; a new connection's target has failed (an
// error of it) and is not tried again. Closes the connection.
void backend_link_fail(BackendLink *link, TargetTries *tries);

// The first byte of an answer came: the target works.
void backend_link_answered(BackendLink *link);

// After a response: gives the connection to the target's backend pool when reusable, else closes it.
void backend_link_release(BackendLink *link, bool reusable);

void backend_link_close(BackendLink *link);

// The connection leaves the link to a raw relay, which closes it.
int backend_link_hand_over(BackendLink *link);
