// Idle backend connections of the per-request mode, kept per target of each route of a settings
// snapshot for the next request from any client, bounded in number and in idle time.
#pragma once

#include "core/proxy_state.h"

// Whether settings keep idle connections of target for later requests: per_request with
// backend_idle_max above 0, and no PROXY header sent to it. The threads keep them in these
// pools, the engine's workers each in its own (engine/worker_pool.h).
bool backend_pool_keeps(const Settings *settings, const Target *target);

// Gives every target of every route of settings that backend_pool_keeps an empty pool, on the
// threads only: a target sent the PROXY header gets none, since each of its connections names
// one client. False, with the message set, when one cannot be allocated; the
// pools made so far stay for backend_pool_detach. Host thread, before settings is published.
bool backend_pool_attach(Settings *settings);

// Closes what the pools of settings hold and frees them; no session may use settings any more.
void backend_pool_detach(Settings *settings);

// A reload: the idle connections of each target of from that next lists unchanged (route host
// and prefix, target address and port) move to next's pool for it; the rest are closed, and the pools of from take no
// connection any more. Host thread, before next is published.
void backend_pool_carry(Settings *from, Settings *next);

// Starts the thread that closes connections idle for longer than backend_idle_ms, when settings
// keep idle connections and it does not run yet. False, with the message set, when it cannot be
// created. Host thread.
bool backend_pool_expiry_start(const Settings *settings);

// Ends the expiry thread, then closes every idle connection of every pool there is, which take
// none from now on. Called once no connection thread is left; does nothing when
// there is nothing to end.
void backend_pool_stop(void);

// An idle connection to target that the backend has neither closed nor written to, taken out of
// the pool; -1 when there is none. Expired and dead ones met on the way are closed.
int backend_pool_take(const Target *target);

// Whether a kept connection is still quiet: readable means closed by the backend, or holding
// bytes nobody asked for, and then it must not carry a request.
bool backend_connection_quiet(int fd);

// Puts a connection whose response has ended back for the next request, or closes it when the
// target has no pool, its pool was replaced by a reload, the run stops or the connection is the
// oldest beyond the bound.
void backend_pool_give(const Target *target, int fd);
