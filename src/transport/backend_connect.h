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

// Sends the rewritten head and the bytes that came after it. 0, or -1 when the head cannot be
// sent.
int forward_request(int backend_fd, const RequestHead *head, const char *peer_ip);
