// Small socket helpers shared by every stage: complete sends, readiness waits, a clock for
// deadlines, and the no-delay option.
#pragma once

#include <stddef.h>

// Sends all len bytes without ever raising SIGPIPE; false when the peer is gone or on error.
bool send_all(int fd, const void *buf, size_t len);

// Waits up to timeout_ms (-1: no limit) for one of events on fd. Returns >0 when ready, 0 on
// time-out, -1 on error. An interrupted wait is resumed with the remaining time.
int wait_for(int fd, short events, int timeout_ms);

// Bounds each blocking receive on fd to timeout_ms (0: no bound); a receive that waited that long
// fails with EAGAIN.
void set_receive_timeout(int fd, int timeout_ms);

// Turns Nagle's algorithm off: the proxy forwards what it has at once. Failure is harmless.
void set_no_delay(int fd);

// Holds partial segments back while on; turning it off sends what is held at once. For a run
// of writes that would otherwise each go out, and wake the peer, on its own. Failure is harmless.
void set_cork(int fd, bool on);

// Milliseconds of a clock that never jumps, for deadlines.
long long monotonic_ms(void);
