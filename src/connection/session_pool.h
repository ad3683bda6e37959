// Session threads that serve one job after another: a connection thread whose client is done,
// or a relay thread whose relay is over, parks for the next one instead of ending.
#pragma once

#include <semaphore.h>

// At most this many threads wait parked; a thread that finds the pool full ends.
constexpr int SESSION_PARKED_MAX = 128;
// A parked thread that gets no job within this time ends.
constexpr int SESSION_IDLE_SECONDS = 10;

// Lets a thread wait for the end of a job that runs on another session thread, as a connection
// thread waits for its relay thread's direction.
struct SessionJoin {
    sem_t finished;
};

// Runs entry(arg) on a parked session thread, or on a new one when none is parked. With join
// not null, session_pool_join(join) returns once entry has returned. False when no thread
// could be created; the job has not run then.
bool session_pool_run(void *(*entry)(void *), void *arg, SessionJoin *join);

// Waits for the end of the job started with join.
void session_pool_join(SessionJoin *join);

// Threads parked right now.
int session_pool_parked_count(void);

// From now on no thread parks: the parked ones end, and each busy one ends after its job.
void session_pool_close(void);

// Waits until every session thread has ended, after session_pool_close and once no job runs or
// can be started: when it returns, no thread of the pool is left, and the pool serves again.
void session_pool_stop(void);
