// The health-check thread. Each target of a checked route has one probe: idle until it is due,
// then connecting, then reading the status line of the answer, until that line or the probe's
// time limit decides the check. One poll waits on every probe in flight and on the wake-up
// descriptor that a reload and the stop write. The thread holds a settings snapshot and moves to
// the current one after each wake-up; a probe follows its target's shared state across them.
#include "transport/health_check.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport/backend_connect.h"
#include "transport/proxy_send.h"
#include "transport/backend_choice.h"
#include "transport/settings_snapshot.h"
#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "http/route_select.h"

constexpr int PROBE_MAX = ROUTE_MAX * TARGET_MAX;
constexpr size_t CHECK_REQUEST_SIZE = 1024;
// "HTTP/1.1 200": as much of the answer as the check reads.
constexpr size_t STATUS_LINE_START = 12;

enum ProbePhase { PROBE_IDLE, PROBE_CONNECTING, PROBE_READING };

struct Probe {
    Route *route;
    int32_t target_index;
    int fd;
    ProbePhase phase;
    long long due_ms;        // idle: when the next check starts
    long long deadline_ms;   // in flight: when it counts as failed
    char answer[STATUS_LINE_START];
    size_t got;
};

// The probes and the snapshot they point into: the thread's alone while it runs.
static Probe g_probes[PROBE_MAX];
static int32_t g_probe_count;
static Settings *g_held;
// Host thread only.
static int g_wake_fd = -1;
static pthread_t g_thread;
static AtomicI32 g_ending;

// The check's request: the route's host, or the target's address for a route that names none.
static size_t check_request(const Probe *probe, char *out)
{
    const Route *route = probe->route;
    char host[ROUTE_HOST_SIZE];
    (void)route_implied_host(route, probe->target_index, host, sizeof host);
    int length = snprintf(out, CHECK_REQUEST_SIZE, "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n",
                          route->health.path, host);
    return length > 0 && (size_t)length < CHECK_REQUEST_SIZE ? (size_t)length : 0;
}

// A 2xx or 3xx status line passes.
static bool status_passes(const char *answer)
{
    if (memcmp(answer, "HTTP/1.", 7) != 0 || answer[8] != ' ')
        return false;
    return (answer[9] == '2' || answer[9] == '3') && answer[10] >= '0' && answer[10] <= '9' && answer[11] >= '0' &&
           answer[11] <= '9';
}

static void probe_end(Probe *probe, bool passed, long long now)
{
    if (probe->fd != -1)
        close(probe->fd);
    probe->fd = -1;
    probe->phase = PROBE_IDLE;
    target_checked(probe->route, probe->target_index, passed);
    // The interval runs from the check's start; a check that took longer is followed at once.
    long long next = probe->deadline_ms - probe->route->health.timeout_ms + probe->route->health.interval_ms;
    probe->due_ms = next > now ? next : now;
}

static void probe_begin(Probe *probe, long long now)
{
    probe->deadline_ms = now + probe->route->health.timeout_ms;
    probe->got = 0;
    probe->fd = backend_connect_start(&probe->route->targets[probe->target_index]);
    if (probe->fd == -1 && connect_error_is_local(errno)) {
        // The proxy had no socket to check with: no verdict on the target, another try next time.
        probe->due_ms = now + probe->route->health.interval_ms;
        return;
    }
    if (probe->fd == -1) {
        probe_end(probe, false, now);
        return;
    }
    probe->phase = PROBE_CONNECTING;
}

// The probe's socket is ready: sends the request once connected, then reads the status line.
static void probe_step(Probe *probe, long long now)
{
    if (probe->phase == PROBE_CONNECTING) {
        char request[CHECK_REQUEST_SIZE];
        size_t length = check_request(probe, request);
        // A new connection's send buffer takes the whole request at once; a target sent the
        // PROXY header gets LOCAL before it, since the check speaks for no client.
        if (connect_error(probe->fd) != 0 || length == 0 ||
            !proxy_send_header(probe->fd, &probe->route->targets[probe->target_index], nullptr) ||
            send(probe->fd, request, length, MSG_NOSIGNAL) != (ssize_t)length) {
            probe_end(probe, false, now);
            return;
        }
        probe->phase = PROBE_READING;
        return;
    }
    ssize_t n = recv(probe->fd, probe->answer + probe->got, STATUS_LINE_START - probe->got, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        probe_end(probe, false, now);
        return;
    }
    probe->got += (size_t)n;
    if (probe->got == STATUS_LINE_START)
        probe_end(probe, status_passes(probe->answer), now);
}

// Starts the probes that are due and ends those past their limit; returns how long the poll may
// wait before the next of those moments (-1: no probe).
static int due_work(long long now)
{
    long long next = -1;
    for (int32_t i = 0; i < g_probe_count; i++) {
        Probe *probe = &g_probes[i];
        if (probe->phase == PROBE_IDLE && now >= probe->due_ms)
            probe_begin(probe, now);
        else if (probe->phase != PROBE_IDLE && now >= probe->deadline_ms)
            probe_end(probe, false, now);
        long long moment = probe->phase == PROBE_IDLE ? probe->due_ms : probe->deadline_ms;
        if (next == -1 || moment < next)
            next = moment;
    }
    if (next == -1)
        return -1;
    return next > now ? (int)(next - now) : 0;
}

// The probe of the target whose state is state, or nullptr; probes already taken over (route
// nullptr) are passed over.
static Probe *probe_of(Probe *probes, int32_t count, const TargetState *state)
{
    for (int32_t i = 0; i < count; i++) {
        if (probes[i].route != nullptr && probes[i].route->targets[probes[i].target_index].state == state)
            return &probes[i];
    }
    return nullptr;
}

// Whether a target of settings has state.
static bool holds_state(const Settings *settings, const TargetState *state)
{
    for (int32_t i = 0; i < settings->route_count; i++) {
        for (int32_t t = 0; t < settings->routes[i].target_count; t++) {
            if (settings->routes[i].targets[t].state == state)
                return true;
        }
    }
    return false;
}

static bool same_check(const HealthCheck *a, const HealthCheck *b)
{
    return strcmp(a->path, b->path) == 0 && a->interval_ms == b->interval_ms && a->timeout_ms == b->timeout_ms;
}

// Makes the probes those of settings: a target it keeps with the same check keeps its probe,
// check in flight included; a new one is due at once; the probe of a target it drops is closed.
// A target whose check the reload changed or removed starts over: what the old check decided
// would otherwise keep it out with nothing left to bring it back, or without its new check's say.
static void probes_follow(Settings *settings, long long now)
{
    static Probe previous[PROBE_MAX];
    int32_t previous_count = g_probe_count;
    memcpy(previous, g_probes, sizeof(Probe) * (size_t)previous_count);
    g_probe_count = 0;
    for (int32_t i = 0; i < settings->route_count; i++) {
        Route *route = &settings->routes[i];
        if (route->health.path[0] == '\0')
            continue;
        for (int32_t t = 0; t < route->target_count; t++) {
            Probe *kept = probe_of(previous, previous_count, route->targets[t].state);
            Probe probe = {route, t, -1, PROBE_IDLE, now, 0, {}, 0};
            if (kept != nullptr && same_check(&kept->route->health, &route->health)) {
                probe = *kept;
                probe.route = route;
                probe.target_index = t;
                kept->fd = -1;
            } else if (kept != nullptr) {
                target_check_reset(route->targets[t].state);
            }
            if (kept != nullptr)
                kept->route = nullptr;
            g_probes[g_probe_count++] = probe;
        }
    }
    for (int32_t i = 0; i < previous_count; i++) {
        if (previous[i].fd != -1)
            close(previous[i].fd);
        // Still held by the new snapshot, but no longer checked.
        if (previous[i].route != nullptr && holds_state(settings, previous[i].route->targets[previous[i].target_index].state))
            target_check_reset(previous[i].route->targets[previous[i].target_index].state);
    }
}

// After a wake-up: the stop ends the loop, a reload moves it to the current snapshot.
static bool follow_current(void)
{
    uint64_t count = 0;
    (void)!read(g_wake_fd, &count, sizeof count);
    if (atomic_load_i32(&g_ending))
        return false;
    if (atomic_load_ptr(&g.settings) == g_held)
        return true;
    // The old snapshot is given up only after the probes have left it.
    Settings *before = g_held;
    g_held = settings_acquire();
    probes_follow(g_held, monotonic_ms());
    settings_release(before);
    return true;
}

static void *check_loop(void *)
{
    pollfd entries[PROBE_MAX + 1];
    Probe *polled[PROBE_MAX + 1];
    probes_follow(g_held, monotonic_ms());
    for (;;) {
        int timeout = due_work(monotonic_ms());
        entries[0] = {g_wake_fd, POLLIN, 0};
        nfds_t used = 1;
        for (int32_t i = 0; i < g_probe_count; i++) {
            Probe *probe = &g_probes[i];
            if (probe->phase == PROBE_IDLE)
                continue;
            entries[used] = {probe->fd, (short)(probe->phase == PROBE_CONNECTING ? POLLOUT : POLLIN), 0};
            polled[used++] = probe;
        }
        if (poll(entries, used, timeout) < 0 && errno != EINTR)
            break;
        if (entries[0].revents != 0) {
            if (!follow_current())
                break;
            continue;
        }
        long long now = monotonic_ms();
        for (nfds_t i = 1; i < used; i++) {
            if (entries[i].revents != 0)
                probe_step(polled[i], now);
        }
    }
    for (int32_t i = 0; i < g_probe_count; i++) {
        if (g_probes[i].fd != -1)
            close(g_probes[i].fd);
    }
    g_probe_count = 0;
    settings_release(g_held);
    g_held = nullptr;
    return nullptr;
}

static bool has_checks(const Settings *settings)
{
    for (int32_t i = 0; i < settings->route_count; i++) {
        if (settings->routes[i].health.path[0] != '\0')
            return true;
    }
    return false;
}

bool health_check_start(const Settings *settings)
{
    if (g_wake_fd != -1 || !has_checks(settings))
        return true;
    g_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g_wake_fd == -1) {
        set_error("health check thread spawn failed");
        return false;
    }
    atomic_store_i32(&g_ending, 0);
    // The current snapshot, which need not be settings yet: a reload wakes the thread once it
    // has published settings.
    g_held = settings_acquire();
    if (pthread_create(&g_thread, nullptr, check_loop, nullptr) != 0) {
        settings_release(g_held);
        g_held = nullptr;
        close(g_wake_fd);
        g_wake_fd = -1;
        set_error("health check thread spawn failed");
        return false;
    }
    return true;
}

static void wake(void)
{
    uint64_t one = 1;
    (void)!write(g_wake_fd, &one, sizeof one);
}

void health_check_follow(void)
{
    if (g_wake_fd != -1)
        wake();
}

void health_check_stop(void)
{
    if (g_wake_fd == -1)
        return;
    atomic_store_i32(&g_ending, 1);
    wake();
    pthread_join(g_thread, nullptr);
    close(g_wake_fd);
    g_wake_fd = -1;
}
