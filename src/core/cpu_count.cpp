// How many CPUs this process may run on, read from its affinity mask.
#include "core/cpu_count.h"

#include <sched.h>

// Enough for the largest machines Linux supports; the kernel refuses a smaller set with EINVAL
// on a machine with more possible CPUs than it holds.
constexpr int CPU_SET_BITS = 8192;

int32_t cpu_count_usable(void)
{
    cpu_set_t *set = CPU_ALLOC(CPU_SET_BITS);
    if (set == nullptr)
        return 1;
    size_t size = CPU_ALLOC_SIZE(CPU_SET_BITS);
    CPU_ZERO_S(size, set);
    int32_t count = 1;
    if (sched_getaffinity(0, size, set) == 0)
        count = CPU_COUNT_S(size, set);
    CPU_FREE(set);
    return count > 0 ? count : 1;
}
