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
#include "transport/backend_choice.h"
#include "transport/proxy_header.h"

constexpr long long EXPIRY_TICK_MIN_MS = 10;
constexpr long long EXPIRY_TICK_MAX_MS = 1000;

struct IdleConnection {
    int fd;
    long long since_ms;      // when it went idle, a monotonic_ms value
};

struct TargetPool {
    pthread_mutex_t lock;
    IdleConnection *ring;    // capacity slots
    int32_t capacity;
    long long idle_ms;
    int32_t first;           // the oldest
    int32_t count;
    bool retired;            // a reload or the stop replaced it: it takes no connection
    TargetPool *prev_live;   // in the registry, from its attach to its detach
    TargetPool *next_live;
};

// Every pool from its attach to its detach, whichever snapshot it belongs to: the expiry thread
// and the stop walk it rather than a snapshot. g_live_lock is taken before a pool's own lock.
static pthread_mutex_t g_live_lock = PTHREAD_MUTEX_INITIALIZER;
static TargetPool *g_live;

static pthread_t g_expiry_thread;
static bool g_expiry_running;    // host thread only
static pthread_mutex_t g_expiry_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_expiry_wake;
static bool g_expiry_ending;     // guarded by g_expiry_lock

// The oldest connection, out of the ring. Called with the pool's lock held and count above 0.
static int pop_oldest(TargetPool *pool)
{
    int fd = pool->ring[pool->first].fd;
    pool->first = (pool->first + 1) % pool->capacity;
    pool->count--;
    return fd;
}

// The oldest connection when it has been idle too long, out of the ring; -1 when none has.
// Called with the pool's lock held.
static int pop_expired(TargetPool *pool, long long now)
{
    if (pool->count == 0 || now - pool->ring[pool->first].since_ms < pool->idle_ms)
        return -1;
    return pop_oldest(pool);
}

// Puts fd in as the newest; returns the connection that had to make room, or -1. Lock held.
static int push_newest(TargetPool *pool, int fd, long long since_ms)
{
    int dropped = pool->count == pool->capacity ? pop_oldest(pool) : -1;
    pool->ring[(pool->first + pool->count) % pool->capacity] = {fd, since_ms};
    pool->count++;
    return dropped;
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

// Marks the pool replaced and closes what it holds, one ring operation at a time.
static void retire(TargetPool *pool)
{
    pthread_mutex_lock(&pool->lock);
    pool->retired = true;
    pthread_mutex_unlock(&pool->lock);
    for (;;) {
        pthread_mutex_lock(&pool->lock);
        int fd = pool->count > 0 ? pop_oldest(pool) : -1;
        pthread_mutex_unlock(&pool->lock);
        if (fd == -1)
            return;
        close(fd);
    }
}

// An idle connection that has become readable was closed by the backend (end of stream or a
// reset) or carries bytes nobody asked for; either way it cannot take a request.
bool backend_connection_quiet(int fd)
{
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 0;
}

int backend_pool_take(const Target *target)
{
    TargetPool *pool = target->pool;
    if (pool == nullptr)
        return -1;
    long long now = monotonic_ms();
    for (;;) {
        // The expired go first, oldest first, one per turn of the lock; then the newest.
        int fd = -1;
        pthread_mutex_lock(&pool->lock);
        int expired = pop_expired(pool, now);
        if (expired == -1 && pool->count > 0) {
            pool->count--;
            fd = pool->ring[(pool->first + pool->count) % pool->capacity].fd;
        }
        pthread_mutex_unlock(&pool->lock);
        if (expired != -1) {
            close(expired);
            continue;
        }
        if (fd == -1 || backend_connection_quiet(fd))
            return fd;
        close(fd);
    }
}

void backend_pool_give(const Target *target, int fd)
{
    TargetPool *pool = target->pool;
    // A stopping run serves no further request.
    if (pool == nullptr || atomic_load_i32(&g.stopping)) {
        close(fd);
        return;
    }
    long long now = monotonic_ms();
    pthread_mutex_lock(&pool->lock);
    int dropped = fd;
    if (!pool->retired) {
        // An expired one, or when the ring is full the oldest, makes room for the one that has
        // just proved to work.
        int expired = pop_expired(pool, now);
        int displaced = push_newest(pool, fd, now);
        dropped = expired != -1 ? expired : displaced;
    }
    pthread_mutex_unlock(&pool->lock);
    if (dropped != -1)
        close(dropped);
}

// How often the expiry thread looks: a quarter of the idle limit, so that a connection is closed
// at most a quarter late, within bounds that keep an idle run from waking often.
static long long expiry_tick_ms(long long idle_ms)
{
    long long tick = idle_ms / 4;
    if (tick < EXPIRY_TICK_MIN_MS)
        return EXPIRY_TICK_MIN_MS;
    return tick > EXPIRY_TICK_MAX_MS ? EXPIRY_TICK_MAX_MS : tick;
}

// One round over the pools there are; returns the idle limit they keep, 0 when there is none.
static long long expire_current(void)
{
    long long idle_ms = 0;
    pthread_mutex_lock(&g_live_lock);
    for (TargetPool *pool = g_live; pool != nullptr; pool = pool->next_live) {
        close_expired(pool);
        idle_ms = pool->idle_ms;
    }
    pthread_mutex_unlock(&g_live_lock);
    return idle_ms;
}

static void live_add(TargetPool *pool)
{
    pthread_mutex_lock(&g_live_lock);
    pool->prev_live = nullptr;
    pool->next_live = g_live;
    if (g_live != nullptr)
        g_live->prev_live = pool;
    g_live = pool;
    pthread_mutex_unlock(&g_live_lock);
}

// Once this returns, the expiry thread no longer looks at the pool.
static void live_remove(TargetPool *pool)
{
    pthread_mutex_lock(&g_live_lock);
    if (pool->prev_live != nullptr)
        pool->prev_live->next_live = pool->next_live;
    else
        g_live = pool->next_live;
    if (pool->next_live != nullptr)
        pool->next_live->prev_live = pool->prev_live;
    pthread_mutex_unlock(&g_live_lock);
}

// Closes connections that no request took within the idle limit, also on routes nobody uses.
// Once started it runs until the stop: a reload may turn the pools off and on again.
static void *expiry_loop(void *)
{
    long long tick = expiry_tick_ms(expire_current());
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
        long long idle_ms = expire_current();
        if (idle_ms > 0)
            tick = expiry_tick_ms(idle_ms);
        pthread_mutex_lock(&g_expiry_lock);
    }
    pthread_mutex_unlock(&g_expiry_lock);
    return nullptr;
}

// The engine's workers keep their own idle connections, expired by their own timers.
static bool keeps_idle_connections(const Settings *settings)
{
    return settings->per_request && settings->backend_idle_max > 0 && g.workers == 0;
}

bool backend_pool_keeps(const Settings *settings, const Target *target)
{
    return settings->per_request && settings->backend_idle_max > 0 && target->send_proxy == PROXY_SEND_NONE;
}

static TargetPool *pool_new(const Settings *settings)
{
    TargetPool *pool = (TargetPool *)calloc(1, sizeof *pool);
    IdleConnection *ring =
        pool != nullptr ? (IdleConnection *)calloc((size_t)settings->backend_idle_max, sizeof *ring) : nullptr;
    if (ring == nullptr) {
        free(pool);
        set_error("backend pool allocation failed");
        return nullptr;
    }
    pool->ring = ring;
    pool->capacity = settings->backend_idle_max;
    pool->idle_ms = settings->backend_idle_ms;
    pthread_mutex_init(&pool->lock, nullptr);
    live_add(pool);
    return pool;
}

bool backend_pool_attach(Settings *settings)
{
    if (!keeps_idle_connections(settings))
        return true;
    for (int32_t i = 0; i < settings->route_count; i++) {
        Route *route = &settings->routes[i];
        for (int32_t t = 0; t < route->target_count; t++) {
            // Its connections begin with one client's PROXY header: no other client may have one.
            if (!backend_pool_keeps(settings, &route->targets[t]))
                continue;
            route->targets[t].pool = pool_new(settings);
            if (route->targets[t].pool == nullptr)
                return false;
        }
    }
    return true;
}

void backend_pool_detach(Settings *settings)
{
    for (int32_t i = 0; i < settings->route_count; i++) {
        for (int32_t t = 0; t < settings->routes[i].target_count; t++) {
            TargetPool *pool = settings->routes[i].targets[t].pool;
            if (pool == nullptr)
                continue;
            live_remove(pool);
            retire(pool);
            pthread_mutex_destroy(&pool->lock);
            free(pool->ring);
            free(pool);
            settings->routes[i].targets[t].pool = nullptr;
        }
    }
}

// Moves every idle connection of from into to, oldest first, keeping when each went idle; the
// oldest are closed when to has fewer places. Closes nothing while a lock is held.
static void move_idle(TargetPool *from, TargetPool *to)
{
    for (;;) {
        pthread_mutex_lock(&from->lock);
        int fd = -1;
        long long since_ms = 0;
        if (from->count > 0) {
            since_ms = from->ring[from->first].since_ms;
            fd = pop_oldest(from);
        }
        pthread_mutex_unlock(&from->lock);
        if (fd == -1)
            return;
        // to is not published yet: no other thread sees it, its lock keeps the rule simple.
        pthread_mutex_lock(&to->lock);
        int dropped = push_newest(to, fd, since_ms);
        pthread_mutex_unlock(&to->lock);
        if (dropped != -1)
            close(dropped);
    }
}

// The pool of next for the same target as target of route, or nullptr when next has none.
static TargetPool *pool_for(const Route *route, const Target *target, const Settings *next)
{
    for (int32_t k = 0; k < next->route_count; k++) {
        const Route *candidate = &next->routes[k];
        for (int32_t t = 0; t < candidate->target_count; t++) {
            if (candidate->targets[t].pool != nullptr && target_same(route, target, candidate, &candidate->targets[t]))
                return candidate->targets[t].pool;
        }
    }
    return nullptr;
}

void backend_pool_carry(Settings *from, Settings *next)
{
    for (int32_t i = 0; i < from->route_count; i++) {
        const Route *route = &from->routes[i];
        for (int32_t t = 0; t < route->target_count; t++) {
            TargetPool *old_pool = route->targets[t].pool;
            if (old_pool == nullptr)
                continue;
            // Retired first, so that a session still on from gives nothing more to it while it moves.
            pthread_mutex_lock(&old_pool->lock);
            old_pool->retired = true;
            pthread_mutex_unlock(&old_pool->lock);
            TargetPool *new_pool = pool_for(route, &route->targets[t], next);
            if (new_pool != nullptr)
                move_idle(old_pool, new_pool);
            retire(old_pool);
        }
    }
}

static bool expiry_thread_create(void)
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

bool backend_pool_expiry_start(const Settings *settings)
{
    if (g_expiry_running || !keeps_idle_connections(settings))
        return true;
    if (!expiry_thread_create()) {
        set_error("backend pool thread spawn failed");
        return false;
    }
    g_expiry_running = true;
    return true;
}

void backend_pool_stop(void)
{
    if (g_expiry_running) {
        pthread_mutex_lock(&g_expiry_lock);
        g_expiry_ending = true;
        pthread_cond_signal(&g_expiry_wake);
        pthread_mutex_unlock(&g_expiry_lock);
        pthread_join(g_expiry_thread, nullptr);
        pthread_cond_destroy(&g_expiry_wake);
        g_expiry_running = false;
    }
    pthread_mutex_lock(&g_live_lock);
    for (TargetPool *pool = g_live; pool != nullptr; pool = pool->next_live)
        retire(pool);
    pthread_mutex_unlock(&g_live_lock);
}
