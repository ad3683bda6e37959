// The pool: per route a stack of idle connections under a lock of its own, which is held only
// for the list operation itself; every close and every check of a socket happens outside it.
#include "connection/http_backend_pool.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "core/socket_io.h"

struct IdleConnection {
    int fd;
    long long since_ms;
};

struct RoutePool {
    pthread_mutex_t lock;
    int count;
    IdleConnection idle[POOL_IDLE_LIMIT];   // the newest last
};

static RoutePool g_pools[ROUTE_MAX];
static pthread_once_t g_pools_once = PTHREAD_ONCE_INIT;

static void pools_init(void)
{
    for (RoutePool &pool : g_pools)
        pthread_mutex_init(&pool.lock, nullptr);
}

static RoutePool *pool_of(const Route *route)
{
    pthread_once(&g_pools_once, pools_init);
    return &g_pools[route - g.routes];
}

// Moves the connections idle for longer than the limit into expired; returns how many. Under
// the pool's lock. The oldest sit at the bottom of the stack.
static int take_expired(RoutePool *pool, long long now, int *expired)
{
    int stale = 0;
    while (stale < pool->count && now - pool->idle[stale].since_ms >= g.backend_idle_ms)
        stale++;
    for (int i = 0; i < stale; i++)
        expired[i] = pool->idle[i].fd;
    for (int i = stale; i < pool->count; i++)
        pool->idle[i - stale] = pool->idle[i];
    pool->count -= stale;
    return stale;
}

static void close_all_of(const int *fds, int count)
{
    for (int i = 0; i < count; i++)
        close(fds[i]);
}

// An idle connection that has become readable was closed by the backend or carries bytes
// nobody asked for.
static bool still_idle(int fd)
{
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 0;
}

int backend_pool_take(const Route *route)
{
    if (g.backend_idle_max == 0)
        return -1;
    RoutePool *pool = pool_of(route);
    int expired[POOL_IDLE_LIMIT];
    for (;;) {
        pthread_mutex_lock(&pool->lock);
        int stale = take_expired(pool, monotonic_ms(), expired);
        int fd = -1;
        if (pool->count > 0)
            fd = pool->idle[--pool->count].fd;
        pthread_mutex_unlock(&pool->lock);
        close_all_of(expired, stale);
        if (fd == -1 || still_idle(fd))
            return fd;
        close(fd);
    }
}

void backend_pool_give(const Route *route, int fd)
{
    if (g.backend_idle_max == 0) {
        close(fd);
        return;
    }
    RoutePool *pool = pool_of(route);
    int expired[POOL_IDLE_LIMIT];
    long long now = monotonic_ms();
    pthread_mutex_lock(&pool->lock);
    int stale = take_expired(pool, now, expired);
    bool kept = pool->count < g.backend_idle_max;
    if (kept)
        pool->idle[pool->count++] = {fd, now};
    pthread_mutex_unlock(&pool->lock);
    close_all_of(expired, stale);
    if (!kept)
        close(fd);
}

void backend_pool_close_all(void)
{
    pthread_once(&g_pools_once, pools_init);
    for (RoutePool &pool : g_pools) {
        pthread_mutex_lock(&pool.lock);
        for (int i = 0; i < pool.count; i++)
            close(pool.idle[i].fd);
        pool.count = 0;
        pthread_mutex_unlock(&pool.lock);
    }
}
