// The interest set and the ready list of one engine loop: which sockets its epoll watches, and
// which connections get another slice before it waits again.
#include <sys/epoll.h>

#include "core/proxy_state.h"
#include "engine/worker.h"

bool worker_watch(Worker *worker, ConnSide *side)
{
    epoll_event event;
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = side;
    return epoll_ctl(worker->epoll_fd, EPOLL_CTL_ADD, side->fd, &event) == 0;
}

void worker_unwatch(Worker *worker, ConnSide *side)
{
    if (side->fd == -1)
        return;
    (void)epoll_ctl(worker->epoll_fd, EPOLL_CTL_DEL, side->fd, nullptr);
    side->fd = -1;
}

void worker_queue(Worker *worker, Conn *conn)
{
    if (conn->queued)
        return;
    conn->queued = true;
    conn->next_ready = nullptr;
    if (worker->ready_last != nullptr)
        worker->ready_last->next_ready = conn;
    else
        worker->ready_first = conn;
    worker->ready_last = conn;
}

bool worker_listen(Worker *worker)
{
    epoll_event event;
    // One worker is woken for a new client, not all of them.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &worker->listener;
    if (epoll_ctl(worker->epoll_fd, EPOLL_CTL_ADD, atomic_load_i32(&g.listen_fd), &event) != 0)
        return false;
    worker->accepting = true;
    return true;
}

void worker_unlisten(Worker *worker)
{
    if (worker->accepting)
        (void)epoll_ctl(worker->epoll_fd, EPOLL_CTL_DEL, atomic_load_i32(&g.listen_fd), nullptr);
    worker->accepting = false;
}
