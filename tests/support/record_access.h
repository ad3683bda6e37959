// Writes of the state record for tests that fill it in by hand and render or compare it while no
// proxy thread runs.
#pragma once

#include <stdint.h>
#include <string.h>

#include "transport/settings_snapshot.h"
#include "core/proxy_state.h"

inline void set_counter(AtomicI64 *counter, int64_t value)
{
    atomic_reset_i64(counter);
    atomic_add_i64(counter, value);
}

// The snapshot that clear_record publishes, in static storage, each route with a counter record
// of its own. It keeps a reference that nobody gives up, so a start that replaces it never
// frees it.
inline Settings &test_snapshot(void)
{
    static Settings settings;
    return settings;
}

inline RouteCounters *test_counters(void)
{
    static RouteCounters counters[ROUTE_MAX];
    return counters;
}

// Back to all zero, as at load time, running included, with the empty test snapshot current. A
// snapshot that a real run left is released.
inline void clear_record(void)
{
    Settings *current = (Settings *)atomic_load_ptr(&g.settings);
    if (current != nullptr && current != &test_snapshot())
        settings_release(current);
    memset(static_cast<void *>(&g), 0, sizeof g);
    Settings &settings = test_snapshot();
    memset(static_cast<void *>(&settings), 0, sizeof settings);
    memset(static_cast<void *>(test_counters()), 0, sizeof(RouteCounters) * ROUTE_MAX);
    set_counter(&settings.holders, 2);
    for (int i = 0; i < ROUTE_MAX; i++)
        settings.routes[i].counters = &test_counters()[i];
    atomic_store_ptr(&g.settings, &settings);
}
