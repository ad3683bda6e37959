// The backend connection of a session, and the sending of the tunnel mode's forwarded head.
#pragma once

#include "http/request_head.h"
#include "core/proxy_state.h"

constexpr int BACKEND_CONNECT_TIMEOUT_MS = 5000;

// A connected, blocking socket with TCP_NODELAY on to ip (IPv4 or IPv6 text, no brackets) and
// port, reached within BACKEND_CONNECT_TIMEOUT_MS; -1 with nothing left open.
int backend_connect_address(const char *ip, int port);

// backend_connect_address to the route's target_ip and target_port.
int backend_connect(const Route *route);

// For an event loop: a non-blocking socket whose connect to ip and port has begun, with
// *pending set while it has not completed, or -1 with nothing left open.
int backend_connect_begin(const char *ip, int port, bool *pending);

// Once a begun connect's socket is writable: true when the connection is established, with
// TCP_NODELAY on.
bool backend_connect_finish(int fd);

// Sends the rewritten head and the bytes that came after it. 0, or -1 when the head cannot be
// sent.
int forward_request(int backend_fd, const RequestHead *head, const char *peer_ip);
