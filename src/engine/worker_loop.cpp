// The body of one engine worker: its epoll loop takes clients from the shared listening socket,
// dispatches readiness to their connections, runs their time limits and the slices left over,
// and ends every connection it still holds when the stop tells it to.
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/net_address.h"
#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "engine/conn_mode.h"
#include "engine/worker.h"
#include "listen/listener.h"
#include "transport/splice_relay.h"

// Events taken from the kernel in one wait.
constexpr int EVENTS_PER_WAIT = 256;
// Clients one worker accepts per wake-up. One: every new client wakes a worker that waits, so
// a burst of clients (and their handshakes' CPU) spreads over the idle workers instead of
// piling onto the first one woken.
constexpr int ACCEPTS_PER_SLICE = 1;
constexpr long long ACCEPT_PAUSE_MS = ACCEPT_RETRY_PAUSE_US / 1000;

// At the stop, before the listening socket is closed.
static void let_go_of_listener(Worker *worker)
{
    worker_unlisten(worker);
    worker->accept_resume_ms = 0;
    atomic_store_i32(&worker->let_go, 1);
}

static void accept_some(Worker *worker)
{
    for (int accepted = 0; accepted < ACCEPTS_PER_SLICE; accepted++) {
        if (atomic_load_i32(&g.stopping)) {
            let_go_of_listener(worker);
            return;
        }
        sockaddr_storage peer;
        socklen_t peer_length = sizeof peer;
        int fd = accept4(atomic_load_i32(&g.listen_fd), (sockaddr *)&peer, &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd == -1) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Out of descriptors or memory: the listener leaves the set for a pause, so that
            // the loop does not spin while the other connections go on.
            if (accept_failure_needs_pause(errno)) {
                worker_unlisten(worker);
                worker->accept_resume_ms = monotonic_ms() + ACCEPT_PAUSE_MS;
                return;
            }
            continue;
        }
        long long accepted_ms = monotonic_ms();
        Settings *settings = accept_admit(fd);
        if (settings == nullptr)
            continue;
        (void)conn_open(worker, fd, &peer, accepted_ms, settings, conn_mode_for(settings));
    }
}

// At the stop: connections waiting for a request that has not begun have nothing to finish.
static void end_idle(Worker *worker)
{
    Conn *conn = worker->open;
    while (conn != nullptr) {
        Conn *next = conn->next;
        conn_stop(conn);
        conn = next;
    }
}

// The stop, or a reload that the worker's idle backend connections must follow.
static void take_wake(Worker *worker)
{
    uint64_t count;
    (void)read(worker->wake_fd, &count, sizeof count);
    if (atomic_load_i32(&g.stopping)) {
        let_go_of_listener(worker);
        end_idle(worker);
        worker_pool_close(worker);
        return;
    }
    worker_pool_review(worker);
}

// Sets the readiness that an event reports. A TLS session may need either direction for any
// call, so every event of a TLS client lets both be tried.
static void take_event(Worker *worker, const epoll_event *event)
{
    ConnSide *side = (ConnSide *)event->data.ptr;
    if (side->kind == SIDE_POOLED) {
        side = worker_pool_event(worker, side, event->events);
        if (side == nullptr)
            return;
    }
    Conn *conn = side->conn;
    if (conn->state == CONN_CLOSED)
        return;
    bool in = (event->events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
    bool out = (event->events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
    if (side->kind == SIDE_CLIENT && conn->stream.is_tls && (in || out))
        in = out = true;
    if ((event->events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
        side->ended = true;
    if (in)
        side->readable = true;
    if (out)
        side->writable = true;
    if (!conn->queued)
        conn_run(conn);
}

// The closes of idle backend connections come first, so that no request of this round takes
// one whose end is already known.
static void take_idle_ends(Worker *worker, const epoll_event *events, int count)
{
    for (int i = 0; i < count; i++) {
        ConnSide *side = (ConnSide *)events[i].data.ptr;
        if (side->kind == SIDE_POOLED && side->conn == nullptr)
            (void)worker_pool_event(worker, side, events[i].events);
    }
}

static int wait_timeout(const Worker *worker)
{
    if (worker->ready_first != nullptr)
        return 0;
    long long next = -1;
    const Timer *first = timer_heap_first(&worker->timers);
    if (first != nullptr)
        next = first->at_ms;
    if (worker->accept_resume_ms != 0 && (next == -1 || worker->accept_resume_ms < next))
        next = worker->accept_resume_ms;
    if (next == -1)
        return -1;
    long long left = next - monotonic_ms();
    if (left <= 0)
        return 0;
    return left > INT_MAX ? INT_MAX : (int)left;
}

static void run_timers(Worker *worker)
{
    long long now = monotonic_ms();
    for (;;) {
        Timer *first = timer_heap_first(&worker->timers);
        if (first == nullptr || first->at_ms > now)
            break;
        timer_heap_cancel(&worker->timers, first);
        if (worker_pool_owns(worker, first))
            worker_pool_expire(worker);
        else
            conn_time_out((Conn *)first->owner);
    }
    if (worker->accept_resume_ms != 0 && worker->accept_resume_ms <= now && !atomic_load_i32(&g.stopping)) {
        worker->accept_resume_ms = 0;
        if (!worker_listen(worker))
            worker->accept_resume_ms = now + ACCEPT_PAUSE_MS;
    }
}

// One more slice for each connection whose last one ran out; those that run out again wait
// for the next round, behind the events that came meanwhile.
static void run_ready(Worker *worker)
{
    Conn *conn = worker->ready_first;
    worker->ready_first = nullptr;
    worker->ready_last = nullptr;
    while (conn != nullptr) {
        Conn *next = conn->next_ready;
        conn->queued = false;
        if (conn->state != CONN_CLOSED)
            conn_run(conn);
        conn = next;
    }
}

static void free_closed(Worker *worker)
{
    worker_pool_free_closed(worker);
    if (worker->closed == nullptr)
        return;
    // A record still in the ready list (a stream's, closed by its connection after it was
    // queued) waits for the next round, whose ready list passes over it.
    Conn **link = &worker->closed;
    while (*link != nullptr) {
        Conn *conn = *link;
        if (conn->queued) {
            link = &conn->next;
            continue;
        }
        *link = conn->next;
        free(conn);
    }
    // A loop left with no connection keeps no pipe open for them.
    if (worker->open == nullptr)
        pipe_pool_close(&worker->pipes);
}

static void close_all(Worker *worker)
{
    while (worker->open != nullptr)
        conn_close(worker->open);
    for (Conn *conn = worker->ready_first; conn != nullptr; conn = conn->next_ready)
        conn->queued = false;
    worker->ready_first = nullptr;
    worker->ready_last = nullptr;
    free_closed(worker);
    conn_modes_worker_end(worker);
    worker_pool_end(worker);
}

void *worker_main(void *arg)
{
    Worker *worker = (Worker *)arg;
    splice_block_sigpipe();

    epoll_event events[EVENTS_PER_WAIT];
    while (!atomic_load_i32(&worker->ending)) {
        int count = epoll_wait(worker->epoll_fd, events, EVENTS_PER_WAIT, wait_timeout(worker));
        take_idle_ends(worker, events, count);
        for (int i = 0; i < count; i++) {
            ConnSide *side = (ConnSide *)events[i].data.ptr;
            if (side->kind == SIDE_WAKE)
                take_wake(worker);
            else if (side->kind == SIDE_LISTENER)
                accept_some(worker);
            else
                take_event(worker, &events[i]);
        }
        run_timers(worker);
        run_ready(worker);
        free_closed(worker);
    }
    close_all(worker);
    return nullptr;
}
