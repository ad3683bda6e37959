// Pool threads that serve one job after another: a connection thread whose client is done,
// or a relay thread whose relay is over, parks for the next one instead of ending.
#pragma once

#include <semaphore.h>

// At most this many threads wait parked; a thread that finds the pool full ends.
constexpr int THREAD_POOL_PARKED_MAX = 128;
// A parked thread that gets no job within this time ends.
constexpr int THREAD_POOL_IDLE_SECONDS = 10;

// Lets a thread wait for the end of a job that runs on another pool thread, as a connection
// thread waits for its relay thread's direction.
struct PoolJoin {
    sem_t finished;
};

// Runs entry(arg) on a parked pool thread, or on a new one when none is parked. With join
// not null, thread_pool_join(join) returns once entry has returned. False when no thread
// could be created; the job has not run then.
bool thread_pool_run(void *(*entry)(void *), void *arg, PoolJoin *join);

// Waits for the end of the job started with join.
void thread_pool_join(PoolJoin *join);

// Threads parked right now.
int thread_pool_parked_count(void);

// From now on no thread parks: the parked ones end, and each busy one ends after its job.
void thread_pool_close(void);

// Waits until every pool thread has ended, after thread_pool_close and once no job runs or
// can be started: when it returns, no thread of the pool is left, and the pool serves again.
void thread_pool_stop(void);
