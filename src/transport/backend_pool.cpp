// Per-target pools of idle backend connections. Each pool is a ring, oldest first: a request takes
// the newest (the one least likely to have been closed by the backend's own idle limit), the
// expiry thread and every give trim from the oldest end. A pool's mutex guards only the ring
// operations; every close, poll and clock read happens outside it.
#include "transport/backend_pool.h"

#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "core/socket_io.h"

constexpr long long EXPIRY_TICK_MIN_MS = 10;
constexpr long long EXPIRY_TICK_MAX_MS = 1000;

struct IdleConnection {
    int fd;
    long long since_ms;      // when it went idle, a monotonic_ms value
};

struct TargetPool {
    pthread_mutex_t lock;
    IdleConnection *ring;    // pool_capacity slots
    int32_t first;           // the oldest
    int32_t count;
};

constexpr int POOL_MAX = ROUTE_MAX * TARGET_MAX;

// Written only by the start and the stop, while no connection thread exists. A pool of a target
// that is not configured has no ring.
static TargetPool g_pools[POOL_MAX];
static int32_t g_pool_capacity;  // 0: no pool runs
static long long g_idle_ms;

static pthread_t g_expiry_thread;
static pthread_mutex_t g_expiry_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_expiry_wake;
static bool g_expiry_ending;     // guarded by g_expiry_lock

static TargetPool *pool_of(const Route *route, int32_t target)
{
    return &g_pools[(route - g.routes) * TARGET_MAX + target];
}

// The oldest connection when it has been idle too long, out of the ring; -1 when none has.
// Called with the pool's lock held.
static int pop_expired(TargetPool *pool, long long now)
{
    if (pool->count == 0 || now - pool->ring[pool->first].since_ms < g_idle_ms)
        return -1;
    int fd = pool->ring[pool->first].fd;
    pool->first = (pool->first + 1) % g_pool_capacity;
    pool->count--;
    return fd;
}

// Closes the pool's expired connections one ring operation at a time.
static void close_expired(TargetPool *pool)
{
    long long now = monotonic_ms();
    for (;;) {
        pthread_mutex_lock(&pool->lock);
        int fd = pop_expired(pool, now);
        pthread_mutex_unlock(&pool->lock);
        if (fd == -1)
            return;
        close(fd);
    }
}

// An idle connection that has become readable was closed by the backend (end of stream or a
// reset) or carries bytes nobody asked for; either way it cannot take a request.
static bool idle_connection_usable(int fd)
{
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 0;
}

int backend_pool_take(const Route *route, int32_t target)
{
    if (g_pool_capacity == 0)
        return -1;
    TargetPool *pool = pool_of(route, target);
    long long now = monotonic_ms();
    for (;;) {
        // The expired go first, oldest first, one per turn of the lock; then the newest.
        int fd = -1;
        pthread_mutex_lock(&pool->lock);
        int expired = pop_expired(pool, now);
        if (expired == -1 && pool->count > 0) {
            pool->count--;
            fd = pool->ring[(pool->first + pool->count) % g_pool_capacity].fd;
        }
        pthread_mutex_unlock(&pool->lock);
        if (expired != -1) {
            close(expired);
            continue;
        }
        if (fd == -1 || idle_connection_usable(fd))
            return fd;
        close(fd);
    }
}

void backend_pool_give(const Route *route, int32_t target, int fd)
{
    // A stopping run serves no further request.
    if (g_pool_capacity == 0 || atomic_load_i32(&g.stopping)) {
        close(fd);
        return;
    }
    TargetPool *pool = pool_of(route, target);
    long long now = monotonic_ms();
    pthread_mutex_lock(&pool->lock);
    int dropped = pop_expired(pool, now);
    if (dropped == -1 && pool->count == g_pool_capacity) {
        // Full: the oldest makes room for the one that has just proved to work.
        dropped = pool->ring[pool->first].fd;
        pool->first = (pool->first + 1) % g_pool_capacity;
        pool->count--;
    }
    pool->ring[(pool->first + pool->count) % g_pool_capacity] = {fd, now};
    pool->count++;
    pthread_mutex_unlock(&pool->lock);
    if (dropped != -1)
        close(dropped);
}

// How often the expiry thread looks: a quarter of the idle limit, so that a connection is closed
// at most a quarter late, within bounds that keep an idle run from waking often.
static long long expiry_tick_ms(void)
{
    long long tick = g_idle_ms / 4;
    if (tick < EXPIRY_TICK_MIN_MS)
        return EXPIRY_TICK_MIN_MS;
    return tick > EXPIRY_TICK_MAX_MS ? EXPIRY_TICK_MAX_MS : tick;
}

// Closes connections that no request took within the idle limit, also on routes nobody uses.
static void *expiry_loop(void *)
{
    long long tick = expiry_tick_ms();
    pthread_mutex_lock(&g_expiry_lock);
    while (!g_expiry_ending) {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += tick / 1000;
        deadline.tv_nsec += (tick % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000;
        }
        (void)pthread_cond_timedwait(&g_expiry_wake, &g_expiry_lock, &deadline);
        if (g_expiry_ending)
            break;
        pthread_mutex_unlock(&g_expiry_lock);
        for (TargetPool &pool : g_pools) {
            if (pool.ring != nullptr)
                close_expired(&pool);
        }
        pthread_mutex_lock(&g_expiry_lock);
    }
    pthread_mutex_unlock(&g_expiry_lock);
    return nullptr;
}

// Frees the rings of the pools that have one.
static void release_pools(void)
{
    for (TargetPool &slot : g_pools) {
        TargetPool *pool = &slot;
        if (pool->ring == nullptr)
            continue;
        for (int32_t k = 0; k < pool->count; k++)
            close(pool->ring[(pool->first + k) % g_pool_capacity].fd);
        free(pool->ring);
        pool->ring = nullptr;
        pool->first = pool->count = 0;
        pthread_mutex_destroy(&pool->lock);
    }
}

static bool expiry_thread_start(void)
{
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
        return false;
    bool made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                pthread_cond_init(&g_expiry_wake, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    if (!made)
        return false;
    g_expiry_ending = false;
    if (pthread_create(&g_expiry_thread, nullptr, expiry_loop, nullptr) != 0) {
        pthread_cond_destroy(&g_expiry_wake);
        return false;
    }
    return true;
}

bool backend_pool_start(void)
{
    if (!g.per_request || g.backend_idle_max == 0)
        return true;
    g_pool_capacity = g.backend_idle_max;
    g_idle_ms = g.backend_idle_ms;
    for (int32_t i = 0; i < g.route_count; i++) {
        for (int32_t t = 0; t < g.routes[i].target_count; t++) {
            TargetPool *pool = pool_of(&g.routes[i], t);
            pool->ring = (IdleConnection *)calloc((size_t)g_pool_capacity, sizeof *pool->ring);
            pool->first = pool->count = 0;
            if (pool->ring == nullptr) {
                release_pools();
                g_pool_capacity = 0;
                set_error("backend pool allocation failed");
                return false;
            }
            pthread_mutex_init(&pool->lock, nullptr);
        }
    }
    if (!expiry_thread_start()) {
        release_pools();
        g_pool_capacity = 0;
        set_error("backend pool thread spawn failed");
        return false;
    }
    return true;
}

void backend_pool_stop(void)
{
    if (g_pool_capacity == 0)
        return;
    pthread_mutex_lock(&g_expiry_lock);
    g_expiry_ending = true;
    pthread_cond_signal(&g_expiry_wake);
    pthread_mutex_unlock(&g_expiry_lock);
    pthread_join(g_expiry_thread, nullptr);
    pthread_cond_destroy(&g_expiry_wake);
    release_pools();
    g_pool_capacity = 0;
}
