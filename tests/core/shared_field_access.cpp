// Compiled by shared_field_check.sh once per case: SHARED_FIELD_CASE selects one statement. The
// case 0 is the accessors' way and must compile; every other case touches a shared field of the
// state record without them and must not.
#include "core/proxy_state.h"

#include <string.h>

static RouteCounters counters;

static int32_t read_copy(AtomicI32 field) { return atomic_load_i32(&field); }

int touch_shared_field(void)
{
#if SHARED_FIELD_CASE == 0
    atomic_store_i32(&g.running, 1);
    atomic_store_i32_sc(&g.stopping, 0);
    atomic_add_i64(&counters.hits, 1);
    atomic_store_ptr(&g.settings, nullptr);
    AtomicI32 local;
    atomic_store_i32(&local, 0);
    return atomic_load_i32(&g.stopping) + (int)atomic_load_i64(&g.active_connections) + atomic_load_i32(&local);
#elif SHARED_FIELD_CASE == 1
    g.running = 1;
#elif SHARED_FIELD_CASE == 2
    g.running = {1};
#elif SHARED_FIELD_CASE == 3
    g.active_connections = AtomicI64{};
#elif SHARED_FIELD_CASE == 4
    counters.hits = {5};
#elif SHARED_FIELD_CASE == 5
    g.settings = {nullptr};
#elif SHARED_FIELD_CASE == 6
    return g.stopping;
#elif SHARED_FIELD_CASE == 7
    return g.listen_fd == -1;
#elif SHARED_FIELD_CASE == 8
    g.total_connections += 1;
#elif SHARED_FIELD_CASE == 9
    g.running.raw = 1;
#elif SHARED_FIELD_CASE == 10
    return g.stopping.raw;
#elif SHARED_FIELD_CASE == 11
    __atomic_store_n(&g.active_connections.raw, 0, __ATOMIC_SEQ_CST);
#elif SHARED_FIELD_CASE == 12
    AtomicI32 copy = g.stopping;
    return atomic_load_i32(&copy);
#elif SHARED_FIELD_CASE == 13
    return read_copy(g.listen_fd);
#elif SHARED_FIELD_CASE == 14
    RouteCounters copy = counters;
    return (int)atomic_load_i64(&copy.hits);
#elif SHARED_FIELD_CASE == 15
    memset(&g.total_connections, 0, sizeof g.total_connections);
#elif SHARED_FIELD_CASE == 16
    memset(&g, 0, sizeof g);
#elif SHARED_FIELD_CASE == 17
    AtomicI64 zero;
    atomic_reset_i64(&zero);
    memcpy(&g.active_connections, &zero, sizeof zero);
#elif SHARED_FIELD_CASE == 18
    AtomicI32 local = {0};
    return atomic_load_i32(&local);
#elif SHARED_FIELD_CASE == 19
    return g.settings.raw != nullptr;
#endif
    return 0;
}
