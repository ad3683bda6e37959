// Registry of running sessions: a doubly linked list of entries that live in each session's
// hand-off record, guarded by one mutex held only for list updates and the stop's sweep.
#include "transport/session_registry.h"

#include <pthread.h>
#include <sys/socket.h>

#include "core/proxy_state.h"

static pthread_mutex_t g_sessions_lock = PTHREAD_MUTEX_INITIALIZER;
static SessionEntry *g_sessions;

void session_register(SessionEntry *entry, int client_fd)
{
    entry->client_fd = client_fd;
    entry->backend_fd = -1;
    entry->ended = false;
    atomic_store_i32(&entry->idle, SESSION_BUSY);
    entry->prev = nullptr;
    pthread_mutex_lock(&g_sessions_lock);
    entry->next = g_sessions;
    if (g_sessions != nullptr)
        g_sessions->prev = entry;
    g_sessions = entry;
    pthread_mutex_unlock(&g_sessions_lock);
}

void session_unregister(SessionEntry *entry)
{
    pthread_mutex_lock(&g_sessions_lock);
    if (entry->prev != nullptr)
        entry->prev->next = entry->next;
    else
        g_sessions = entry->next;
    if (entry->next != nullptr)
        entry->next->prev = entry->prev;
    pthread_mutex_unlock(&g_sessions_lock);
}

void session_track_backend(SessionEntry *entry, int backend_fd)
{
    pthread_mutex_lock(&g_sessions_lock);
    entry->backend_fd = backend_fd;
    if (entry->ended)
        shutdown(backend_fd, SHUT_RDWR);
    pthread_mutex_unlock(&g_sessions_lock);
}

void session_untrack_backend(SessionEntry *entry)
{
    pthread_mutex_lock(&g_sessions_lock);
    entry->backend_fd = -1;
    pthread_mutex_unlock(&g_sessions_lock);
}

void sessions_end_all(void)
{
    pthread_mutex_lock(&g_sessions_lock);
    for (SessionEntry *entry = g_sessions; entry != nullptr; entry = entry->next) {
        entry->ended = true;
        shutdown(entry->client_fd, SHUT_RDWR);
        if (entry->backend_fd != -1)
            shutdown(entry->backend_fd, SHUT_RDWR);
    }
    pthread_mutex_unlock(&g_sessions_lock);
}

bool session_enter_idle(SessionEntry *entry)
{
    // The mirror of the stop, which sets stopping and then looks for idle sessions: both sides
    // store, then load the other's flag, in sequentially consistent order, so that at least one
    // of them sees the other. Either this session sees stopping and ends, or the stop sees it
    // idle and shuts it down; neither may leave it waiting out the drain.
    atomic_store_i32_sc(&entry->idle, SESSION_IDLE);
    return !atomic_load_i32_sc(&g.stopping);
}

bool session_leave_idle(SessionEntry *entry)
{
    return atomic_swap_if_i32(&entry->idle, SESSION_IDLE, SESSION_BUSY);
}

void sessions_end_idle(void)
{
    pthread_mutex_lock(&g_sessions_lock);
    for (SessionEntry *entry = g_sessions; entry != nullptr; entry = entry->next) {
        if (atomic_swap_if_i32(&entry->idle, SESSION_IDLE, SESSION_IDLE_ENDED))
            shutdown(entry->client_fd, SHUT_RDWR);
    }
    pthread_mutex_unlock(&g_sessions_lock);
}
