// The backend connection of a session, and the sending of the tunnel mode's forwarded head.
#pragma once

#include "core/proxy_state.h"
#include "transport/backend_choice.h"
#include "http/request_head.h"

constexpr int BACKEND_CONNECT_TIMEOUT_MS = 5000;

// A connected, blocking socket with TCP_NODELAY on to ip (IPv4 or IPv6 text, no brackets) and
// port, reached within BACKEND_CONNECT_TIMEOUT_MS; -1 with nothing left open.
int backend_connect_address(const char *ip, int port);

// A non-blocking socket whose connect to target (IPv4 or IPv6) has begun (or ended at once), or -1 with nothing
// left open; POLLOUT shows it has ended, connect_error how.
int backend_connect_start(const Target *target);
// The pending error of a socket's connect; 0 when it is established.
int connect_error(int fd);

// A connected, blocking backend socket with TCP_NODELAY on, or -1 with nothing left open and
// errno set when the connect fails (ETIMEDOUT when it does not complete within timeout_ms).
int backend_connect(const Target *target, int timeout_ms);

// A new connection to the next target of route that tries allows (see target_choose), or -1
// once every target has failed or the tries' time is up. Each failed connect counts as an error
// and a failure of its target, and the target is not tried again for this request. On success
// *index is the target, in flight until target_release.
int backend_connect_next(Route *route, const char *client_ip, TargetTries *tries, int32_t *index);

// When a connect begun at now_ms has to have ended: BACKEND_CONNECT_TIMEOUT_MS later, or at the
// end of the request's tries when that comes first.
long long backend_connect_deadline(const TargetTries *tries, long long now_ms);

// One try of that sequence on a target already chosen: its connection, or -1 with the failure
// counted (target_connect_failed) and the target released.
int backend_connect_chosen(Route *route, int32_t index, TargetTries *tries);

// For an event loop: a non-blocking socket whose connect to ip and port has begun, with
// *pending set while it has not completed, or -1 with nothing left open and errno saying why
// (EINVAL for a text of neither family), for target_connect_failed.
int backend_connect_begin(const char *ip, int port, bool *pending);

// Once a begun connect's socket is writable: true when the connection is established, with
// TCP_NODELAY on.
bool backend_connect_finish(int fd);

// Sends the rewritten head (with request_id as its X-Request-Id unless nullptr) and the bytes
// that came after it. 0, or -1 when the head cannot be sent.
int forward_request(int backend_fd, const RequestHead *head, const char *peer_ip, const char *request_id);
