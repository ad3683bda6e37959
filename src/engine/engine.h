// The event engine ("workers"): every client connection served on one of a few epoll loops
// instead of on threads of its own. proxy_start and proxy_stop drive it through these calls.
#pragma once

// Starts g.workers loops on the open listening socket. False with the reason in g_err and
// nothing left running.
bool engine_start(void);

// The stop, step by step, after stopping is set: every loop lets go of the listening socket
// (returns once all have, so that it may be closed); then every connection still open is ended
// and the loops are joined.
void engine_stop_accepting(void);
void engine_end(void);

// A reload has published a snapshot: every worker is woken to bring its idle backend connections
// in line with it. Host thread.
void engine_settings_published(void);
