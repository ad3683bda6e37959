// The pool of session threads. Creating and ending two threads per connection costs more than
// the rest of a short connection; a parked thread is woken through its own condition variable
// in a fraction of that. Parked threads are kept in a stack, so the most recently used (with
// warm caches and stack pages) is woken first and the ones below it age out. Every thread is
// joinable: one that ends joins the one that ended before it, so at most one ended thread is
// ever left unjoined, and the stop joins that last one after the pool has emptied.
#include "connection/session_pool.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include "connection/session_thread.h"
#include "connection/splice_relay.h"

struct SessionWorker {
    void *(*entry)(void *);
    void *arg;
    SessionJoin *join;
    bool has_job;
    bool parked;                 // in the pool's stack of parked threads
    pthread_cond_t wake;         // signalled with the pool's lock held
    SessionWorker *next_parked;
};

struct SessionPool {
    pthread_mutex_t lock;
    pthread_cond_t emptied;      // signalled when the last thread has ended
    SessionWorker *parked;
    int parked_count;
    int live;                    // threads started and not yet ended
    bool stopping;
    bool has_ended;              // ended names a thread that nobody has joined yet
    pthread_t ended;
};

static SessionPool g_pool = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, nullptr, 0, 0, false, false, {}};

static void give_job(SessionWorker *worker, void *(*entry)(void *), void *arg, SessionJoin *join)
{
    worker->entry = entry;
    worker->arg = arg;
    worker->join = join;
    worker->has_job = true;
}

// Under the lock.
static void unpark(SessionWorker *worker)
{
    SessionWorker **link = &g_pool.parked;
    while (*link != worker)
        link = &(*link)->next_parked;
    *link = worker->next_parked;
    worker->parked = false;
    g_pool.parked_count--;
}

// Waits for the next job. False when the thread is to end instead: the pool is full or
// stopping, or no job came within the idle time.
static bool park(SessionWorker *worker)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += SESSION_IDLE_SECONDS;
    pthread_mutex_lock(&g_pool.lock);
    if (g_pool.stopping || g_pool.parked_count >= SESSION_PARKED_MAX) {
        pthread_mutex_unlock(&g_pool.lock);
        return false;
    }
    worker->has_job = false;
    worker->parked = true;
    worker->next_parked = g_pool.parked;
    g_pool.parked = worker;
    g_pool.parked_count++;
    while (!worker->has_job && worker->parked) {
        // The stop may have taken it off the stack already, or a job may have come at the end.
        if (pthread_cond_timedwait(&worker->wake, &g_pool.lock, &deadline) == ETIMEDOUT && !worker->has_job &&
            worker->parked)
            unpark(worker);
    }
    bool has_job = worker->has_job;
    pthread_mutex_unlock(&g_pool.lock);
    return has_job;
}

// The thread's last act: it records itself as the ended thread and joins the one before it.
static void end_worker(SessionWorker *worker)
{
    pthread_cond_destroy(&worker->wake);
    free(worker);
    pthread_mutex_lock(&g_pool.lock);
    bool join_previous = g_pool.has_ended;
    pthread_t previous = g_pool.ended;
    g_pool.ended = pthread_self();
    g_pool.has_ended = true;
    if (--g_pool.live == 0)
        pthread_cond_broadcast(&g_pool.emptied);
    pthread_mutex_unlock(&g_pool.lock);
    if (join_previous)
        pthread_join(previous, nullptr);
}

static void *session_worker(void *record)
{
    SessionWorker *worker = (SessionWorker *)record;
    do {
        worker->entry(worker->arg);
        // The job's records may be gone as soon as its joiner wakes: nothing of it is used after.
        if (worker->join != nullptr)
            sem_post(&worker->join->finished);
    } while (park(worker));
    splice_thread_release();
    end_worker(worker);
    return nullptr;
}

// A new thread for the job. Its record lives as long as the thread.
static bool start_worker(void *(*entry)(void *), void *arg, SessionJoin *join)
{
    SessionWorker *worker = (SessionWorker *)calloc(1, sizeof *worker);
    if (worker == nullptr)
        return false;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&worker->wake, &attributes);
    pthread_condattr_destroy(&attributes);
    give_job(worker, entry, arg, join);

    pthread_mutex_lock(&g_pool.lock);
    g_pool.live++;
    pthread_mutex_unlock(&g_pool.lock);
    pthread_t thread;
    if (session_thread_start(&thread, session_worker, worker))
        return true;
    pthread_mutex_lock(&g_pool.lock);
    if (--g_pool.live == 0)
        pthread_cond_broadcast(&g_pool.emptied);
    pthread_mutex_unlock(&g_pool.lock);
    pthread_cond_destroy(&worker->wake);
    free(worker);
    return false;
}

bool session_pool_run(void *(*entry)(void *), void *arg, SessionJoin *join)
{
    if (join != nullptr)
        sem_init(&join->finished, 0, 0);
    pthread_mutex_lock(&g_pool.lock);
    SessionWorker *worker = g_pool.parked;
    if (worker != nullptr) {
        unpark(worker);
        give_job(worker, entry, arg, join);
        // Signalled under the lock: once it has its job, the worker may run it, park again or
        // end and free its record at any moment after the lock is released.
        pthread_cond_signal(&worker->wake);
        pthread_mutex_unlock(&g_pool.lock);
        return true;
    }
    pthread_mutex_unlock(&g_pool.lock);
    if (start_worker(entry, arg, join))
        return true;
    if (join != nullptr)
        sem_destroy(&join->finished);
    return false;
}

void session_pool_join(SessionJoin *join)
{
    while (sem_wait(&join->finished) != 0 && errno == EINTR) {
    }
    sem_destroy(&join->finished);
}

int session_pool_parked_count(void)
{
    pthread_mutex_lock(&g_pool.lock);
    int count = g_pool.parked_count;
    pthread_mutex_unlock(&g_pool.lock);
    return count;
}

void session_pool_close(void)
{
    pthread_mutex_lock(&g_pool.lock);
    g_pool.stopping = true;
    while (g_pool.parked != nullptr) {
        SessionWorker *worker = g_pool.parked;
        unpark(worker);
        pthread_cond_signal(&worker->wake);
    }
    pthread_mutex_unlock(&g_pool.lock);
}

void session_pool_stop(void)
{
    pthread_mutex_lock(&g_pool.lock);
    while (g_pool.live > 0)
        pthread_cond_wait(&g_pool.emptied, &g_pool.lock);
    bool join_last = g_pool.has_ended;
    pthread_t last = g_pool.ended;
    g_pool.has_ended = false;
    g_pool.stopping = false;
    pthread_mutex_unlock(&g_pool.lock);
    if (join_last)
        pthread_join(last, nullptr);
}
