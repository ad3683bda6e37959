// The event engine ("workers"): every client connection served on one of a few epoll loops
// instead of on threads of its own. proxy_start and proxy_stop drive it through these calls.
#pragma once

// Starts g.workers loops on the open listening socket. False with the reason in g_err and
// nothing left running.
bool engine_start(void);

// The stop, step by step, after stopping is set: every loop lets go of the listening socket
// (returns once all have, so that it may be closed); then every connection still open is ended
// and the loops are joined.
void engine_stop_accepting(void);
void engine_end(void);

// True once engine_end has begun: the loops end every connection and return.
bool engine_ending(void);

// Thread body of a worker (engine/worker_loop.cpp).
void *worker_main(void *arg);

// Adds the listening socket to a worker's set. False on failure.
struct Worker;
bool worker_listen(Worker *worker);
