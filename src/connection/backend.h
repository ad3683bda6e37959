// The backend connection of a session and the forwarding of the rewritten request head.
#pragma once

#include "connection/request_head.h"
#include "core/proxy_state.h"

constexpr int BACKEND_CONNECT_TIMEOUT_MS = 5000;
constexpr size_t FORWARD_HEAD_SIZE = 16896;

// A connected, blocking backend socket with TCP_NODELAY on, or -1 with nothing left open.
int backend_connect(const Route *route);

// Builds the head without the client's X-Forwarded-For/-Proto/-Host lines and with the proxy's
// own, into out (FORWARD_HEAD_SIZE bytes). Returns its length.
size_t forward_head_build(const RequestHead *head, const char *peer_ip, bool is_tls, char *out);

// Sends the rewritten head and the bytes that came after it. 0, or -1 when the head cannot be
// sent.
int forward_request(int backend_fd, const RequestHead *head, const char *peer_ip);
