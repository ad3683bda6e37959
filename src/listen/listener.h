// Listening sockets, the accept loop of the main port and the HTTPS redirect responder.
#pragma once

#include <netinet/in.h>
#include <stddef.h>

#include "core/atomic_field.h"

// Pause after an accept that failed for want of descriptors or memory, so that the loop does
// not spin while they last.
constexpr unsigned int ACCEPT_RETRY_PAUSE_US = 50000;

// Opens an IPv4 listening socket on all local addresses. Returns it, or -1 with the reason in
// g_err and nothing left open.
int tcp_listen(int port);

// Accepts the next client on the socket in listen_fd, read afresh for every try, and retries
// failed accepts, pausing only where accept_failure_needs_pause says so. The client's socket,
// with its address in peer unless peer is null, or -1 once stopping is set.
int accept_client(const AtomicI32 *listen_fd, sockaddr_in *peer);

// Whether an accept that failed with error should wait before the next try; the rule of the
// accept and the redirect thread alike.
bool accept_failure_needs_pause(int error);

// Thread bodies started by proxy_start; each returns once stopping is set.
void *accept_loop(void *arg);
void *redirect_loop(void *arg);
