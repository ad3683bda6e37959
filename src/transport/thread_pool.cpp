// The thread pool. Creating and ending two threads per connection costs more than
// the rest of a short connection; a parked thread is woken through a semaphore of its own in a
// fraction of that. The semaphore is posted after the pool's lock is released, so the woken
// thread does not at once block on that lock. Parked threads are kept in a stack, so the most recently used (with
// warm caches and stack pages) is woken first and the ones below it age out. Every thread is
// joinable: one that ends joins the one that ended before it, so at most one ended thread is
// ever left unjoined, and the stop joins that last one after the pool has emptied.
#include "transport/thread_pool.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdlib.h>
#include <time.h>

#include "transport/pool_thread.h"
#include "transport/splice_relay.h"

struct PoolThread {
    void *(*entry)(void *);
    void *arg;
    PoolJoin *join;
    bool has_job;
    bool parked;                 // in the pool's stack of parked threads
    sem_t wake;                  // posted once for each time the thread is taken off the stack
    PoolThread *next_parked;
};

struct ThreadPool {
    pthread_mutex_t lock;
    pthread_cond_t emptied;      // signalled when the last thread has ended
    PoolThread *parked;
    int parked_count;
    int live;                    // threads started and not yet ended
    bool stopping;
    bool has_ended;              // ended names a thread that nobody has joined yet
    pthread_t ended;
};

static ThreadPool g_pool = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, nullptr, 0, 0, false, false, {}};

static void give_job(PoolThread *thread, void *(*entry)(void *), void *arg, PoolJoin *join)
{
    thread->entry = entry;
    thread->arg = arg;
    thread->join = join;
    thread->has_job = true;
}

// Under the lock.
static void unpark(PoolThread *thread)
{
    PoolThread **link = &g_pool.parked;
    while (*link != thread)
        link = &(*link)->next_parked;
    *link = thread->next_parked;
    thread->parked = false;
    g_pool.parked_count--;
}

static void wait_wake(PoolThread *thread)
{
    while (sem_wait(&thread->wake) != 0 && errno == EINTR) {
    }
}

// Waits for the next job. False when the thread is to end instead: the pool is full or
// stopping, or no job came within the idle time.
static bool park(PoolThread *thread)
{
    // The semaphore's timed wait takes a wall-clock deadline; a clock step only shortens or
    // lengthens one idle wait.
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += THREAD_POOL_IDLE_SECONDS;
    pthread_mutex_lock(&g_pool.lock);
    if (g_pool.stopping || g_pool.parked_count >= THREAD_POOL_PARKED_MAX) {
        pthread_mutex_unlock(&g_pool.lock);
        return false;
    }
    thread->has_job = false;
    thread->parked = true;
    thread->next_parked = g_pool.parked;
    g_pool.parked = thread;
    g_pool.parked_count++;
    pthread_mutex_unlock(&g_pool.lock);

    int waited;
    while ((waited = sem_timedwait(&thread->wake, &deadline)) != 0 && errno == EINTR) {
    }
    pthread_mutex_lock(&g_pool.lock);
    bool timed_out = waited != 0 && thread->parked;
    if (timed_out)
        unpark(thread);
    bool has_job = thread->has_job;
    pthread_mutex_unlock(&g_pool.lock);
    // Taken off the stack just as the wait ran out: the post that goes with it is on its way
    // and must be consumed, or the next park would return at once.
    if (waited != 0 && !timed_out) {
        wait_wake(thread);
        pthread_mutex_lock(&g_pool.lock);
        has_job = thread->has_job;
        pthread_mutex_unlock(&g_pool.lock);
    }
    return has_job;
}

// The thread's last act: it records itself as the ended thread and joins the one before it.
static void end_thread(PoolThread *thread)
{
    sem_destroy(&thread->wake);
    free(thread);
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

static void *pool_thread_run(void *record)
{
    PoolThread *thread = (PoolThread *)record;
    do {
        thread->entry(thread->arg);
        // The job's records may be gone as soon as its joiner wakes: nothing of it is used after.
        if (thread->join != nullptr)
            sem_post(&thread->join->finished);
    } while (park(thread));
    splice_thread_release();
    end_thread(thread);
    return nullptr;
}

// A new thread for the job. Its record lives as long as the thread.
static bool start_thread(void *(*entry)(void *), void *arg, PoolJoin *join)
{
    PoolThread *thread = (PoolThread *)calloc(1, sizeof *thread);
    if (thread == nullptr)
        return false;
    sem_init(&thread->wake, 0, 0);
    give_job(thread, entry, arg, join);

    pthread_mutex_lock(&g_pool.lock);
    g_pool.live++;
    pthread_mutex_unlock(&g_pool.lock);
    pthread_t id;
    if (pool_thread_start(&id, pool_thread_run, thread))
        return true;
    pthread_mutex_lock(&g_pool.lock);
    if (--g_pool.live == 0)
        pthread_cond_broadcast(&g_pool.emptied);
    pthread_mutex_unlock(&g_pool.lock);
    sem_destroy(&thread->wake);
    free(thread);
    return false;
}

bool thread_pool_run(void *(*entry)(void *), void *arg, PoolJoin *join)
{
    if (join != nullptr)
        sem_init(&join->finished, 0, 0);
    pthread_mutex_lock(&g_pool.lock);
    PoolThread *thread = g_pool.parked;
    if (thread != nullptr) {
        unpark(thread);
        give_job(thread, entry, arg, join);
        pthread_mutex_unlock(&g_pool.lock);
        // The thread waits for this post before anything else, so its record is still there.
        sem_post(&thread->wake);
        return true;
    }
    pthread_mutex_unlock(&g_pool.lock);
    if (start_thread(entry, arg, join))
        return true;
    if (join != nullptr)
        sem_destroy(&join->finished);
    return false;
}

void thread_pool_join(PoolJoin *join)
{
    while (sem_wait(&join->finished) != 0 && errno == EINTR) {
    }
    sem_destroy(&join->finished);
}

int thread_pool_parked_count(void)
{
    pthread_mutex_lock(&g_pool.lock);
    int count = g_pool.parked_count;
    pthread_mutex_unlock(&g_pool.lock);
    return count;
}

void thread_pool_close(void)
{
    pthread_mutex_lock(&g_pool.lock);
    g_pool.stopping = true;
    PoolThread *woken = g_pool.parked;
    for (PoolThread *thread = woken; thread != nullptr; thread = thread->next_parked)
        thread->parked = false;
    g_pool.parked = nullptr;
    g_pool.parked_count = 0;
    pthread_mutex_unlock(&g_pool.lock);
    // Each one ends as soon as it is posted, so the next one is looked up first.
    while (woken != nullptr) {
        PoolThread *next = woken->next_parked;
        sem_post(&woken->wake);
        woken = next;
    }
}

void thread_pool_stop(void)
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
