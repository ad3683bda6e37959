// The backend pool of one engine worker: idle per-request backend connections that stay in the
// worker's epoll set, taken and given back without a system call, closed on the backend's close
// (an event), on their expiry (the worker's timer), at a reload that drops their target and at
// the stop. No other worker ever sees them.
#pragma once

#include <stdint.h>

#include "core/proxy_state.h"
#include "engine/timer_heap.h"

struct Conn;
struct ConnSide;
struct Worker;
struct PooledBackend;
struct IdleTarget;

// Chains of the table of targets that have idle connections on a worker, by TargetState.
constexpr int32_t IDLE_TARGET_CHAINS = 64;

struct WorkerPool {
    IdleTarget *chains[IDLE_TARGET_CHAINS];
    PooledBackend *oldest;       // every idle connection of the worker, by when it went idle
    PooledBackend *newest;
    PooledBackend *closed;       // closed this round, freed at its end
    Timer timer;                 // the oldest's expiry
    int32_t idle_count;
};

// Before the worker runs.
void worker_pool_init(Worker *worker);

// An idle connection to target for conn, the newest one: conn's backend side holds it, writable
// and with nothing to read. False when the worker has none.
bool worker_pool_take(Conn *conn, const Target *target);

// The response on conn's backend connection has ended and left it reusable: it stays in the
// worker's set as an idle connection of target, within settings' backend_idle_max for this
// worker, and conn's backend side lets go of it. False when it is not kept (no reuse
// for the target, a stop, a reload since the request began, the backend's close seen, no
// memory): conn still holds it and closes it.
bool worker_pool_give(Conn *conn, const Settings *settings, const Target *target);

// conn's backend socket is about to leave the loop's set or be closed by conn: the pool's
// record of it, if any, goes. The socket itself is conn's to unwatch and close.
void worker_pool_forget(Conn *conn);

// An event on a SIDE_POOLED side: the side of the connection that holds the socket, or nullptr
// when the pool took the event itself (an idle connection's close, or a closed record).
ConnSide *worker_pool_event(Worker *worker, ConnSide *side, uint32_t events);

// Whether timer is the pool's; then worker_pool_expire runs it.
bool worker_pool_owns(const Worker *worker, const Timer *timer);
// Closes the idle connections past their time and sets the timer for the next one.
void worker_pool_expire(Worker *worker);

// A reload has published a snapshot: idle connections of targets it does not keep them for are
// closed, the others bounded by its backend_idle_max.
void worker_pool_review(Worker *worker);

// The stop has begun: every idle connection is closed, none is kept any more.
void worker_pool_close(Worker *worker);

// The end of a round: the records closed in it are freed; events of the round named them.
void worker_pool_free_closed(Worker *worker);

// The loop ends: what the pool holds is closed and freed, the targets' states given back.
void worker_pool_end(Worker *worker);
