// SIGINT, SIGTERM, SIGHUP and SIGUSR1 as events the main thread waits for, never as handlers.
#pragma once

// Blocks SIGINT, SIGTERM, SIGHUP and SIGUSR1 in the calling thread and so in every thread created after it (the
// proxy's and the admin server's), restores their default action in case the parent left them
// ignored (a shell does for background jobs), and ignores SIGPIPE. Call before any thread exists.
void signals_take_over(void);

// Waits up to timeout_ms (negative: without limit) for SIGINT, SIGTERM, SIGHUP or SIGUSR1. Returns the
// signal's number, or 0 when the time ran out.
int signals_wait(int timeout_ms);
