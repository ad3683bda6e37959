// Settings snapshots, counted by their holders. Taking the current one locks a mutex for an
// increment, once per accepted connection and once per reload a kept-alive connection lives
// through; a request on an unchanged snapshot reads one pointer.
#include "transport/settings_snapshot.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "transport/backend_choice.h"
#include "transport/backend_pool.h"
#include "transport/tls_context.h"

// Held across reading g.settings and counting the new holder, so that a reload cannot drop the
// last reference in between; never across anything that waits.
static pthread_mutex_t g_take_lock = PTHREAD_MUTEX_INITIALIZER;

Settings *settings_new(void)
{
    Settings *settings = (Settings *)calloc(1, sizeof *settings);
    if (settings == nullptr) {
        set_error("settings allocation failed");
        return nullptr;
    }
    atomic_add_i64(&settings->holders, 1);
    for (Route &route : settings->routes)
        pthread_mutex_init(&route.lock, nullptr);
    return settings;
}

// The counters of previous's first route that is the same as route and not yet given to another
// route of the new table, with one more holder; nullptr when there is none.
static RouteCounters *carried_counters(const Route *route, const Settings *previous, bool *taken)
{
    if (previous == nullptr)
        return nullptr;
    for (int32_t i = 0; i < previous->route_count; i++) {
        const Route *old = &previous->routes[i];
        if (!taken[i] && old->counters != nullptr && route_same(route, old)) {
            taken[i] = true;
            atomic_add_i64(&old->counters->holders, 1);
            return old->counters;
        }
    }
    return nullptr;
}

static bool attach_counters(Settings *next, const Settings *previous)
{
    bool taken[ROUTE_MAX] = {};
    for (int32_t i = 0; i < next->route_count; i++) {
        Route *route = &next->routes[i];
        route->counters = carried_counters(route, previous, taken);
        if (route->counters != nullptr)
            continue;
        route->counters = (RouteCounters *)calloc(1, sizeof *route->counters);
        if (route->counters == nullptr) {
            set_error("settings allocation failed");
            return false;
        }
        atomic_add_i64(&route->counters->holders, 1);
    }
    return true;
}

// The state of the target of previous that is the same as target of route, with one more
// holder; nullptr when there is none.
static TargetState *carried_state(const Route *route, const Target *target, const Settings *previous)
{
    if (previous == nullptr)
        return nullptr;
    for (int32_t i = 0; i < previous->route_count; i++) {
        const Route *old = &previous->routes[i];
        for (int32_t t = 0; t < old->target_count; t++) {
            TargetState *state = old->targets[t].state;
            if (state != nullptr && target_same(route, target, old, &old->targets[t])) {
                atomic_add_i64(&state->holders, 1);
                return state;
            }
        }
    }
    return nullptr;
}

static bool attach_target_states(Settings *next, const Settings *previous)
{
    for (int32_t i = 0; i < next->route_count; i++) {
        Route *route = &next->routes[i];
        for (int32_t t = 0; t < route->target_count; t++) {
            Target *target = &route->targets[t];
            target->state = carried_state(route, target, previous);
            if (target->state != nullptr)
                continue;
            target->state = (TargetState *)calloc(1, sizeof *target->state);
            if (target->state == nullptr) {
                set_error("settings allocation failed");
                return false;
            }
            pthread_mutex_init(&target->state->lock, nullptr);
            atomic_add_i64(&target->state->holders, 1);
        }
    }
    return true;
}

bool settings_prepare(Settings *next, const Settings *previous, const char *cert_path, const char *key_path)
{
    if (!attach_counters(next, previous) || !attach_target_states(next, previous))
        return false;
    if (next->listen.tls_enabled) {
        next->tls = tls_context_build(next, cert_path, key_path);
        if (next->tls == nullptr)
            return false;
    }
    return backend_pool_attach(next);
}

void settings_publish(Settings *next)
{
    pthread_mutex_lock(&g_take_lock);
    Settings *previous = (Settings *)atomic_load_ptr(&g.settings);
    atomic_store_ptr(&g.settings, next);
    pthread_mutex_unlock(&g_take_lock);
    if (previous != nullptr)
        settings_release(previous);
}

Settings *settings_acquire(void)
{
    pthread_mutex_lock(&g_take_lock);
    Settings *settings = (Settings *)atomic_load_ptr(&g.settings);
    atomic_add_i64(&settings->holders, 1);
    pthread_mutex_unlock(&g_take_lock);
    return settings;
}

Settings *settings_hold(Settings *held)
{
    atomic_add_i64(&held->holders, 1);
    return held;
}

static void counters_release(RouteCounters *counters)
{
    if (counters != nullptr && atomic_add_fetch_i64(&counters->holders, -1) == 0)
        free(counters);
}

TargetState *target_state_hold(TargetState *state)
{
    atomic_add_i64(&state->holders, 1);
    return state;
}

void target_state_release(TargetState *state)
{
    if (state == nullptr || atomic_add_fetch_i64(&state->holders, -1) != 0)
        return;
    pthread_mutex_destroy(&state->lock);
    free(state);
}

void settings_release(Settings *settings)
{
    if (atomic_add_fetch_i64(&settings->holders, -1) != 0)
        return;
    backend_pool_detach(settings);
    for (int32_t i = 0; i < settings->route_count; i++) {
        counters_release(settings->routes[i].counters);
        for (int32_t t = 0; t < settings->routes[i].target_count; t++)
            target_state_release(settings->routes[i].targets[t].state);
    }
    for (Route &route : settings->routes)
        pthread_mutex_destroy(&route.lock);
    tls_context_free(settings->tls);
    free(settings->tls_sites);
    free(settings);
}

void settings_refresh(Settings **held)
{
    // A held snapshot cannot be freed, so its address cannot come back as another one's.
    if (atomic_load_ptr(&g.settings) == *held)
        return;
    Settings *current = settings_acquire();
    settings_release(*held);
    *held = current;
}

void settings_end_run(void)
{
    Settings *settings = (Settings *)atomic_load_ptr(&g.settings);
    if (settings == nullptr)
        return;
    tls_context_free(settings->tls);
    settings->tls = nullptr;
}

// When the library is unloaded after a stop, the snapshot kept for the report goes with it. A
// process that exits while the proxy runs keeps it: its threads may still be using it.
__attribute__((destructor)) static void settings_unload(void)
{
    Settings *settings = (Settings *)atomic_load_ptr(&g.settings);
    if (settings == nullptr || atomic_load_i32(&g.running))
        return;
    atomic_store_ptr(&g.settings, nullptr);
    settings_release(settings);
}
