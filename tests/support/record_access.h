// Writes of the state record for tests that fill it in by hand and render or compare it while no
// proxy thread runs.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "transport/settings_snapshot.h"
#include "core/proxy_state.h"

inline void set_counter(AtomicI64 *counter, int64_t value)
{
    atomic_reset_i64(counter);
    atomic_add_i64(counter, value);
}

// The snapshot that clear_record publishes, in static storage, each route with a counter record
// and target states of its own. It keeps a reference that nobody gives up, so a start that replaces it never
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

// One target state for each target place of each route of the test snapshot.
inline TargetState *test_target_states(void)
{
    static TargetState states[ROUTE_MAX * TARGET_MAX];
    return states;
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
    free(settings.tls_sites);
    memset(static_cast<void *>(&settings), 0, sizeof settings);
    memset(static_cast<void *>(test_counters()), 0, sizeof(RouteCounters) * ROUTE_MAX);
    memset(static_cast<void *>(test_target_states()), 0, sizeof(TargetState) * ROUTE_MAX * TARGET_MAX);
    set_counter(&settings.holders, 2);
    for (int i = 0; i < ROUTE_MAX; i++) {
        settings.routes[i].counters = &test_counters()[i];
        for (int t = 0; t < TARGET_MAX; t++)
            settings.routes[i].targets[t].state = &test_target_states()[i * TARGET_MAX + t];
    }
    atomic_store_ptr(&g.settings, &settings);
}
