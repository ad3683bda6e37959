// The lingering close of clients refused at the connection limit, on a thread of its own so that
// the accept thread never waits for one. Each refused client has been sent its 503; its sending
// side is shut here, and what it still sends is read away until it closes, until LINGER_TOTAL_MS
// have passed, or until LINGER_MAX_BYTES came. Beyond LINGER_SLOTS waiting clients a refused one is
// closed at once.
#include "listen/listener.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/socket_io.h"
#include "transport/lingering_close.h"

constexpr int LINGER_SLOTS = 64;
// How long one wait lasts at most, so that a client added meanwhile is watched soon.
constexpr int LINGER_TICK_MS = 20;

struct Lingering {
    int fd;
    long long until_ms;
    size_t discarded;
};

// The slots are guarded by g_lock; the thread polls copies of the descriptors outside it.
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_added = PTHREAD_COND_INITIALIZER;
static Lingering g_slots[LINGER_SLOTS];
static int g_count;
static bool g_ending;
static bool g_started;
static pthread_t g_thread;

// Reads what the client has sent; true when its slot is done (closed by the client, failed, past
// its time or its bytes).
static bool discard_input(Lingering *slot, long long now)
{
    return linger_discard(slot->fd, &slot->discarded, LINGER_MAX_BYTES) == LINGER_OVER || now >= slot->until_ms;
}

// One round: waits a tick for input on every slot, then closes the slots that are done.
static void linger_round(void)
{
    pollfd entries[LINGER_SLOTS];
    pthread_mutex_lock(&g_lock);
    int count = g_count;
    for (int i = 0; i < count; i++)
        entries[i] = {g_slots[i].fd, POLLIN, 0};
    pthread_mutex_unlock(&g_lock);
    (void)poll(entries, (nfds_t)count, LINGER_TICK_MS);
    long long now = monotonic_ms();
    // Only this thread removes slots, and adds go to the end: the first count are the ones polled.
    pthread_mutex_lock(&g_lock);
    for (int i = count - 1; i >= 0; i--) {
        if (!discard_input(&g_slots[i], now))
            continue;
        close(g_slots[i].fd);
        g_slots[i] = g_slots[--g_count];
    }
    pthread_mutex_unlock(&g_lock);
}

static void *linger_loop(void *)
{
    pthread_mutex_lock(&g_lock);
    while (!g_ending) {
        if (g_count == 0) {
            pthread_cond_wait(&g_added, &g_lock);
            continue;
        }
        pthread_mutex_unlock(&g_lock);
        linger_round();
        pthread_mutex_lock(&g_lock);
    }
    pthread_mutex_unlock(&g_lock);
    return nullptr;
}

bool refused_linger_start(void)
{
    g_count = 0;
    g_ending = false;
    g_started = pthread_create(&g_thread, nullptr, linger_loop, nullptr) == 0;
    return g_started;
}

void refused_linger_add(int fd)
{
    shutdown(fd, SHUT_WR);
    pthread_mutex_lock(&g_lock);
    bool taken = g_started && !g_ending && g_count < LINGER_SLOTS;
    if (taken) {
        g_slots[g_count++] = {fd, monotonic_ms() + LINGER_TOTAL_MS, 0};
        pthread_cond_signal(&g_added);
    }
    pthread_mutex_unlock(&g_lock);
    if (!taken)
        close(fd);
}

void refused_linger_stop(void)
{
    if (!g_started)
        return;
    pthread_mutex_lock(&g_lock);
    g_ending = true;
    pthread_cond_signal(&g_added);
    pthread_mutex_unlock(&g_lock);
    pthread_join(g_thread, nullptr);
    g_started = false;
    for (int i = 0; i < g_count; i++)
        close(g_slots[i].fd);
    g_count = 0;
}
