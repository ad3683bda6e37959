// Writes of the state record for tests that fill it in by hand and render or compare it while no
// proxy thread runs.
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/proxy_state.h"

inline void set_counter(AtomicI64 *counter, int64_t value)
{
    atomic_reset_i64(counter);
    atomic_add_i64(counter, value);
}

// Back to all zero, as at load time, running included.
inline void clear_record(void)
{
    memset(static_cast<void *>(&g), 0, sizeof g);
}
