// How many CPUs this process may run on.
#pragma once

#include <stdint.h>

// The CPUs in the process's affinity mask (what taskset or a cgroup's cpuset leave it), at least
// 1; 1 when the mask cannot be read.
int32_t cpu_count_usable(void);
