// Deadlines for what a peer owes the proxy (a handshake, a request head), enforced by the waits
// that already block on the peer's socket: no timer, thread or periodic wake-up of their own.
#pragma once

// A moment of the monotonic clock in milliseconds; DEADLINE_NONE means no limit.
struct Deadline {
    long long at_ms;
};

constexpr Deadline DEADLINE_NONE = {0};

// The deadline limit_ms after start_ms (a monotonic_ms value); a limit of 0 or less gives none.
Deadline deadline_after(long long start_ms, int limit_ms);

bool deadline_is_set(Deadline deadline);

// Waits until fd is ready for one of events or the deadline passes. Returns >0 when ready, 0
// when the deadline has passed, -1 on error.
int wait_until(int fd, short events, Deadline deadline);
