// The tests' clock.
#pragma once

#include <time.h>

// Milliseconds of the monotonic clock.
inline long long now_ms(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}
