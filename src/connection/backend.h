// The backend connection of a session and the forwarding of the rewritten request head.
#pragma once

#include "connection/request_head.h"
#include "core/proxy_state.h"

constexpr int BACKEND_CONNECT_TIMEOUT_MS = 5000;
constexpr size_t FORWARD_HEAD_SIZE = 16896;

// The answer when the route's backend cannot be reached.
extern const char BACKEND_FAILED_RESPONSE[];
constexpr size_t BACKEND_FAILED_RESPONSE_LENGTH = 119;

// A connected, blocking backend socket with TCP_NODELAY on, or -1 with nothing left open.
int backend_connect(const Route *route);

// For an event loop: a non-blocking socket whose connect to the route's backend has begun, with
// *pending set while it has not completed, or -1 with nothing left open.
int backend_connect_begin(const Route *route, bool *pending);

// Once a begun connect's socket is writable: true when the connection is established, with
// TCP_NODELAY on.
bool backend_connect_finish(int fd);

// Builds the head without the client's X-Forwarded-For/-Proto/-Host lines and with the proxy's
// own, into out (FORWARD_HEAD_SIZE bytes). Returns its length.
size_t forward_head_build(const RequestHead *head, const char *peer_ip, bool is_tls, char *out);

// Whether a head line of length bytes is one of the client's forwarding lines, which the proxy
// replaces with its own.
bool is_forwarding_header(const char *line, size_t length);

// Writes the proxy's forwarding lines and the blank line that ends the head into out (capacity
// bytes, cut to fit); returns their length. An empty host_header is written as "-".
size_t forward_block_write(char *out, size_t capacity, const char *peer_ip, bool is_tls, const char *host_header);

// Sends the rewritten head and the bytes that came after it. 0, or -1 when the head cannot be
// sent.
int forward_request(int backend_fd, const RequestHead *head, const char *peer_ip);
