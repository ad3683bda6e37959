// Idle backend connections of the per-request mode, kept per route between requests of any
// client: a response that leaves its connection reusable puts it here, the next request for the
// route takes it before it opens a new one.
#pragma once

#include "config/config_load.h"
#include "core/proxy_state.h"

// Room for the largest backend_idle_max the configuration accepts.
constexpr int POOL_IDLE_LIMIT = BACKEND_IDLE_MAX_LIMIT;

// A kept connection for route that the backend has not closed, or -1. Connections found closed,
// carrying unasked bytes, or idle longer than backend_idle_ms are closed on the way.
int backend_pool_take(const Route *route);

// Keeps fd for the next request to route, or closes it when the route holds backend_idle_max.
void backend_pool_give(const Route *route, int fd);

// Closes every kept connection; the stop calls it once no session is left.
void backend_pool_close_all(void);
