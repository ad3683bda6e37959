// Starting and stopping the engine's workers: their loops, their eventfds, and their threads.
#include "engine/engine.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/proxy_state.h"
#include "engine/worker.h"

// How often the stop looks whether every loop has let go of the listening socket.
constexpr useconds_t LET_GO_PAUSE_US = 1000;

// The workers of the current run; written by the host thread only while none of them runs.
static Worker *g_workers;
static int32_t g_worker_count;
static int32_t g_threads_started;

static void wake(Worker *worker)
{
    uint64_t one = 1;
    (void)write(worker->wake_fd, &one, sizeof one);
}

static bool worker_setup(Worker *worker, int32_t index)
{
    worker->index = index;
    worker->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    worker->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    worker->listener.kind = SIDE_LISTENER;
    worker->wake.kind = SIDE_WAKE;
    worker_pool_init(worker);
    if (worker->epoll_fd == -1 || worker->wake_fd == -1)
        return false;
    epoll_event event;
    event.events = EPOLLIN;
    event.data.ptr = &worker->wake;
    return epoll_ctl(worker->epoll_fd, EPOLL_CTL_ADD, worker->wake_fd, &event) == 0 && worker_listen(worker);
}

// Frees what the workers hold once none of their threads runs.
static void workers_free(void)
{
    for (int32_t i = 0; i < g_worker_count; i++) {
        Worker *worker = &g_workers[i];
        if (worker->epoll_fd != -1)
            close(worker->epoll_fd);
        if (worker->wake_fd != -1)
            close(worker->wake_fd);
        pipe_pool_close(&worker->pipes);
        timer_heap_free(&worker->timers);
    }
    free(g_workers);
    g_workers = nullptr;
    g_worker_count = 0;
}

void engine_end(void)
{
    for (int32_t i = 0; i < g_threads_started; i++) {
        atomic_store_i32(&g_workers[i].ending, 1);
        wake(&g_workers[i]);
    }
    for (int32_t i = 0; i < g_threads_started; i++)
        pthread_join(g_workers[i].thread, nullptr);
    g_threads_started = 0;
    workers_free();
}

bool engine_start(void)
{
    g_threads_started = 0;
    // Every loop accepts from this socket: one that finds the client taken must not block.
    int listen_fd = atomic_load_i32(&g.listen_fd);
    int flags = fcntl(listen_fd, F_GETFL);
    g_workers = (Worker *)calloc((size_t)g.workers, sizeof *g_workers);
    if (flags == -1 || fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) == -1 || g_workers == nullptr) {
        free(g_workers);
        g_workers = nullptr;
        set_error("workers could not be started");
        return false;
    }
    g_worker_count = g.workers;
    for (int32_t i = 0; i < g_worker_count; i++) {
        g_workers[i].epoll_fd = -1;
        g_workers[i].wake_fd = -1;
    }
    for (int32_t i = 0; i < g_worker_count; i++) {
        if (!worker_setup(&g_workers[i], i)) {
            workers_free();
            set_error("workers could not be started");
            return false;
        }
    }
    for (int32_t i = 0; i < g_worker_count; i++) {
        if (pthread_create(&g_workers[i].thread, nullptr, worker_main, &g_workers[i]) != 0) {
            engine_end();
            set_error("workers could not be started");
            return false;
        }
        g_threads_started++;
    }
    return true;
}

void engine_stop_accepting(void)
{
    for (int32_t i = 0; i < g_threads_started; i++)
        wake(&g_workers[i]);
    for (int32_t i = 0; i < g_threads_started; i++) {
        while (!atomic_load_i32(&g_workers[i].let_go))
            usleep(LET_GO_PAUSE_US);
    }
}

void engine_settings_published(void)
{
    for (int32_t i = 0; i < g_threads_started; i++)
        wake(&g_workers[i]);
}
