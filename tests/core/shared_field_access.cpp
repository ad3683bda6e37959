// Compiled by shared_field_check.sh once per case: SHARED_FIELD_CASE selects one statement. The
// case 0 is the accessors' way and must compile; every other case touches a shared field of the
// state record without them and must not.
#include "core/proxy_state.h"

static RouteCounters counters;

int touch_shared_field(void)
{
#if SHARED_FIELD_CASE == 0
    atomic_store_i32(&g.running, 1);
    atomic_add_i64(&counters.hits, 1);
    return atomic_load_i32(&g.stopping) + (int)atomic_load_i64(&g.active_connections);
#elif SHARED_FIELD_CASE == 1
    g.running = 1;
#elif SHARED_FIELD_CASE == 2
    g.running = {1};
#elif SHARED_FIELD_CASE == 3
    g.active_connections = AtomicI64{0};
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
#endif
    return 0;
}
