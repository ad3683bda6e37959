// Deadline arithmetic and the readiness wait bounded by a deadline.
#include "transport/deadline.h"

#include <limits.h>

#include "core/socket_io.h"

Deadline deadline_after(long long start_ms, int limit_ms)
{
    if (limit_ms <= 0)
        return DEADLINE_NONE;
    return Deadline{start_ms + limit_ms};
}

bool deadline_is_set(Deadline deadline)
{
    // Zero marks no limit, so it can't serve as a moment.
    return deadline.at_ms != 0;
}

int wait_until(int fd, short events, Deadline deadline)
{
    if (!deadline_is_set(deadline))
        return wait_for(fd, events, -1);
    long long left = deadline.at_ms - monotonic_ms();
    // Returns 0 even if fd is ready; a negative remainder passed on would wait without limit.
    if (left <= 0)
        return 0;
    // Capped so that narrowing a huge remainder can't make it negative.
    return wait_for(fd, events, left < INT_MAX ? (int)left : INT_MAX);
}
