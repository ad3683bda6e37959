// The per-worker backend pool of the engine's per-request mode. A backend socket that goes idle is
// re-pointed once, at its first idle spell, from its connection's side to a record of its own;
// from then on its events name the record, which passes them on to whichever connection holds
// it, so taking and giving it back changes the epoll set no more. Idle ones are kept per target
// (by its TargetState, which a reload keeps for an unchanged target) newest first, and in one
// list of the worker by when they went idle, which the worker's timer expires from its front.
#include "engine/worker_pool.h"

#include <stddef.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "core/socket_io.h"
#include "engine/worker.h"
#include "transport/backend_pool.h"
#include "transport/settings_snapshot.h"

struct PooledBackend {
    ConnSide side;               // first: the epoll event's pointer is the record's
    IdleTarget *target;          // while idle
    long long idle_until_ms;     // while idle
    PooledBackend *target_newer; // among its target's idle ones
    PooledBackend *target_older;
    PooledBackend *worker_newer; // among the worker's idle ones
    PooledBackend *worker_older;
    PooledBackend *next_closed;
};
static_assert(offsetof(PooledBackend, side) == 0, "an event's side is its record");

// One target's idle connections on one worker; the state is held (a holder of its own) for as
// long as the entry exists, so that its address cannot name another target meanwhile.
struct IdleTarget {
    TargetState *state;
    PooledBackend *newest;
    PooledBackend *oldest;
    int32_t count;
    IdleTarget *next;            // in its chain
};

// What an idle connection's event means: the backend closed it, failed, or sent bytes nobody
// asked for. A lone EPOLLOUT (room freed by a late ACK) means nothing.
constexpr uint32_t IDLE_END_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;

void worker_pool_init(Worker *worker)
{
    timer_init(&worker->pool.timer, worker);
}

static int32_t chain_of(const TargetState *state)
{
    return (int32_t)(((uintptr_t)state / alignof(TargetState)) % IDLE_TARGET_CHAINS);
}

static IdleTarget *target_find(WorkerPool *pool, const TargetState *state)
{
    for (IdleTarget *entry = pool->chains[chain_of(state)]; entry != nullptr; entry = entry->next) {
        if (entry->state == state)
            return entry;
    }
    return nullptr;
}

static IdleTarget *target_add(WorkerPool *pool, TargetState *state)
{
    IdleTarget *entry = (IdleTarget *)calloc(1, sizeof *entry);
    if (entry == nullptr)
        return nullptr;
    entry->state = target_state_hold(state);
    IdleTarget **chain = &pool->chains[chain_of(state)];
    entry->next = *chain;
    *chain = entry;
    return entry;
}

// What one worker keeps per target: backend_idle_max, as a thread engine's run does in all. Each
// worker serves its own clients' requests from its own, so a worker is a run of its own here.
static int32_t idle_limit(const Settings *settings)
{
    return settings->backend_idle_max;
}

static void arm_timer(Worker *worker)
{
    WorkerPool *pool = &worker->pool;
    if (pool->oldest == nullptr) {
        timer_heap_cancel(&worker->timers, &pool->timer);
        return;
    }
    if (pool->timer.index != -1 && pool->timer.at_ms == pool->oldest->idle_until_ms)
        return;
    // Without room in the heap the connection goes at its next event, take or review instead.
    (void)timer_heap_set(&worker->timers, &pool->timer, pool->oldest->idle_until_ms);
}

// Out of both idle lists; the timer follows a new oldest.
static void unlink_idle(Worker *worker, PooledBackend *record)
{
    WorkerPool *pool = &worker->pool;
    IdleTarget *target = record->target;
    bool was_oldest = pool->oldest == record;
    if (record->target_newer != nullptr)
        record->target_newer->target_older = record->target_older;
    else
        target->newest = record->target_older;
    if (record->target_older != nullptr)
        record->target_older->target_newer = record->target_newer;
    else
        target->oldest = record->target_newer;
    target->count--;
    if (record->worker_newer != nullptr)
        record->worker_newer->worker_older = record->worker_older;
    else
        pool->newest = record->worker_older;
    if (record->worker_older != nullptr)
        record->worker_older->worker_newer = record->worker_newer;
    else
        pool->oldest = record->worker_newer;
    pool->idle_count--;
    record->target = nullptr;
    record->target_newer = record->target_older = nullptr;
    record->worker_newer = record->worker_older = nullptr;
    if (was_oldest)
        arm_timer(worker);
}

// Into both idle lists as the newest.
static void link_idle(Worker *worker, PooledBackend *record, IdleTarget *target, long long idle_until_ms)
{
    WorkerPool *pool = &worker->pool;
    record->target = target;
    record->idle_until_ms = idle_until_ms;
    record->target_newer = nullptr;
    record->target_older = target->newest;
    if (target->newest != nullptr)
        target->newest->target_newer = record;
    else
        target->oldest = record;
    target->newest = record;
    target->count++;
    record->worker_newer = nullptr;
    record->worker_older = pool->newest;
    if (pool->newest != nullptr)
        pool->newest->worker_newer = record;
    else
        pool->oldest = record;
    pool->newest = record;
    pool->idle_count++;
    if (pool->oldest == record)
        arm_timer(worker);
}

// The record is done with: freed at the end of the round, since later events of the round may
// still name it.
static void retire_record(Worker *worker, PooledBackend *record)
{
    record->side.fd = -1;
    record->side.conn = nullptr;
    record->next_closed = worker->pool.closed;
    worker->pool.closed = record;
}

// An idle connection closes: out of the set first, as conn_side_close does.
static void close_idle(Worker *worker, PooledBackend *record)
{
    unlink_idle(worker, record);
    (void)epoll_ctl(worker->epoll_fd, EPOLL_CTL_DEL, record->side.fd, nullptr);
    close(record->side.fd);
    retire_record(worker, record);
}

bool worker_pool_take(Conn *conn, const Target *target)
{
    IdleTarget *entry = target_find(&conn->worker->pool, target->state);
    if (entry == nullptr || entry->newest == nullptr)
        return false;
    PooledBackend *record = entry->newest;
    unlink_idle(conn->worker, record);
    record->side.conn = conn;
    conn->pooled = record;
    conn->backend.fd = record->side.fd;
    conn->backend.readable = false;
    conn->backend.writable = true;
    conn->backend.ended = false;
    return true;
}

// Whether conn's backend connection may go idle as it is: nothing of the backend's close seen,
// and nothing unread. A short last read has proved the socket drained; otherwise one look.
static bool quiet_now(const ConnSide *side)
{
    if (side->ended)
        return false;
    return !side->readable || backend_connection_quiet(side->fd);
}

// conn's record, made at the socket's first idle spell: the socket's events name it from now on.
static PooledBackend *record_for(Conn *conn)
{
    if (conn->pooled != nullptr)
        return conn->pooled;
    PooledBackend *record = (PooledBackend *)calloc(1, sizeof *record);
    if (record == nullptr)
        return nullptr;
    record->side.kind = SIDE_POOLED;
    record->side.fd = conn->backend.fd;
    record->side.conn = conn;
    epoll_event event;
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &record->side;
    if (epoll_ctl(conn->worker->epoll_fd, EPOLL_CTL_MOD, record->side.fd, &event) != 0) {
        free(record);
        return nullptr;
    }
    conn->pooled = record;
    return record;
}

bool worker_pool_give(Conn *conn, const Settings *settings, const Target *target)
{
    Worker *worker = conn->worker;
    // A request that began before a reload may name a target the new snapshot has dropped.
    if (!backend_pool_keeps(settings, target) || atomic_load_i32(&g.stopping) ||
        atomic_load_ptr(&g.settings) != settings || !quiet_now(&conn->backend))
        return false;
    IdleTarget *entry = target_find(&worker->pool, target->state);
    if (entry == nullptr)
        entry = target_add(&worker->pool, target->state);
    PooledBackend *record = entry != nullptr ? record_for(conn) : nullptr;
    if (record == nullptr)
        return false;
    // The oldest makes room for the one that has just proved to work.
    while (entry->count >= idle_limit(settings))
        close_idle(worker, entry->oldest);
    record->side.conn = nullptr;
    conn->pooled = nullptr;
    conn->backend.fd = -1;
    link_idle(worker, record, entry, monotonic_ms() + settings->backend_idle_ms);
    return true;
}

void worker_pool_forget(Conn *conn)
{
    if (conn->pooled == nullptr)
        return;
    retire_record(conn->worker, conn->pooled);
    conn->pooled = nullptr;
}

// An idle connection's readiness for reading is the backend's close, or bytes nobody asked for,
// unless it was the late echo of an answer already read while a connection held it: one look.
static bool idle_connection_ended(const PooledBackend *record, uint32_t events)
{
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        return true;
    return !backend_connection_quiet(record->side.fd);
}

ConnSide *worker_pool_event(Worker *worker, ConnSide *side, uint32_t events)
{
    PooledBackend *record = (PooledBackend *)side;
    if (side->fd == -1)
        return nullptr;
    if (side->conn != nullptr)
        return &side->conn->backend;
    if ((events & IDLE_END_EVENTS) != 0 && idle_connection_ended(record, events))
        close_idle(worker, record);
    return nullptr;
}

bool worker_pool_owns(const Worker *worker, const Timer *timer)
{
    return timer == &worker->pool.timer;
}

void worker_pool_expire(Worker *worker)
{
    WorkerPool *pool = &worker->pool;
    long long now = monotonic_ms();
    while (pool->oldest != nullptr && pool->oldest->idle_until_ms <= now)
        close_idle(worker, pool->oldest);
    arm_timer(worker);
}

// Whether snapshot keeps idle connections for the target whose state is state.
static bool kept_by(const Settings *snapshot, const TargetState *state)
{
    for (int32_t i = 0; i < snapshot->route_count; i++) {
        const Route *route = &snapshot->routes[i];
        for (int32_t t = 0; t < route->target_count; t++) {
            if (route->targets[t].state == state)
                return backend_pool_keeps(snapshot, &route->targets[t]);
        }
    }
    return false;
}

// Closes what entry holds beyond limit, oldest first; with limit 0 it frees the entry too.
static void trim_target(Worker *worker, IdleTarget **link, int32_t limit)
{
    IdleTarget *entry = *link;
    while (entry->count > limit)
        close_idle(worker, entry->oldest);
    if (limit > 0)
        return;
    *link = entry->next;
    target_state_release(entry->state);
    free(entry);
}

// Every target entry is trimmed to the limit snapshot gives it: none for a target it does not
// keep connections for (or with snapshot nullptr), and then the entry goes.
static void trim_all(Worker *worker, const Settings *snapshot)
{
    for (IdleTarget *&chain : worker->pool.chains) {
        IdleTarget **link = &chain;
        while (*link != nullptr) {
            IdleTarget *entry = *link;
            bool kept = snapshot != nullptr && kept_by(snapshot, entry->state);
            trim_target(worker, link, kept ? idle_limit(snapshot) : 0);
            if (*link == entry)
                link = &entry->next;
        }
    }
}

void worker_pool_review(Worker *worker)
{
    Settings *snapshot = settings_acquire();
    trim_all(worker, snapshot);
    settings_release(snapshot);
}

void worker_pool_close(Worker *worker)
{
    WorkerPool *pool = &worker->pool;
    while (pool->oldest != nullptr)
        close_idle(worker, pool->oldest);
}

void worker_pool_free_closed(Worker *worker)
{
    while (worker->pool.closed != nullptr) {
        PooledBackend *record = worker->pool.closed;
        worker->pool.closed = record->next_closed;
        free(record);
    }
}

void worker_pool_end(Worker *worker)
{
    trim_all(worker, nullptr);
    timer_heap_cancel(&worker->timers, &worker->pool.timer);
    worker_pool_free_closed(worker);
}
