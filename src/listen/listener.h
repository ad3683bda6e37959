// Listening sockets, the accept loop of the main port and the HTTPS redirect responder.
#pragma once

#include <sys/socket.h>
#include <stddef.h>

#include "core/atomic_field.h"

struct Settings;

// Pause after an accept that failed for want of descriptors or memory, so that the loop does
// not spin while they last.
constexpr unsigned int ACCEPT_RETRY_PAUSE_US = 50000;

// Opens a listening socket on g.listen_address (every IPv4 interface when it is empty). Returns it, or -1 with the reason in
// g_err and nothing left open.
int tcp_listen(int port);

// Accepts the next client on the socket in listen_fd, read afresh for every try, and retries
// failed accepts, pausing only where accept_failure_needs_pause says so. The client's socket,
// with its address in peer unless peer is null, or -1 once stopping is set.
int accept_client(const AtomicI32 *listen_fd, sockaddr_storage *peer);

// Whether an accept that failed with error should wait before the next try; the rule of the
// accept and the redirect thread alike.
bool accept_failure_needs_pause(int error);

// The settings a client just accepted is served with: the snapshot current at its accept, held
// for it, the connection limit included, and the client's place among the active connections
// taken (the hand-off counts it in the total, or takes both back). nullptr when the open clients
// reach that limit: the client is then refused without ever blocking on it (a plain one is told
// why in one send that cannot wait, a TLS one just sees the close), its close lingers on the
// lingering thread, and it counts as accepted, never as active.
Settings *accept_admit(int client_fd);

// The lingering close of clients refused at the connection limit (refused_linger.cpp): a thread
// started before the accept thread and stopped after it is joined. refused_linger_add takes a
// client that has been sent its answer and closes it once it is done; at once when the slots are
// full or the thread is not running.
bool refused_linger_start(void);
void refused_linger_add(int fd);
void refused_linger_stop(void);

// Thread bodies started by proxy_start; each returns once stopping is set.
void *accept_loop(void *arg);
void *redirect_loop(void *arg);
