// Idle backend connections of the per-request mode, kept per target of each route for the next
// request from any client, bounded in number and in idle time.
#pragma once

#include "core/proxy_state.h"

// Sets up one empty pool per configured target and the thread that closes connections idle for
// longer than g.backend_idle_ms. Called by the start before any connection thread exists; false
// (with the message set) when it cannot.
bool backend_pool_start(void);

// Closes every pooled connection and ends the expiry thread. Called once no connection thread
// is left; the next run starts with empty pools. Does nothing when there was no start.
void backend_pool_stop(void);

// An idle connection to target of route that the backend has neither closed nor written to, taken out of
// the pool; -1 when there is none. Expired and dead ones met on the way are closed.
int backend_pool_take(const Route *route, int32_t target);

// Puts a connection whose response has ended back for the next request, or closes it when the
// pool is off, stopping or the connection is the oldest beyond the bound.
void backend_pool_give(const Route *route, int32_t target, int fd);
