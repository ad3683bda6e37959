// Listening sockets, the accept loop of the main port and the HTTPS redirect responder.
#pragma once

#include <stddef.h>

constexpr int LISTEN_BACKLOG = 32;
// Pause after a failed accept, so that a persistent failure (no free descriptor) never spins.
constexpr unsigned int ACCEPT_RETRY_PAUSE_US = 50000;

// Opens an IPv4 listening socket on all local addresses. Returns it, or -1 with the reason in
// g_err and nothing left open.
int tcp_listen(int port);

// Thread bodies started by proxy_start; each returns once stopping is set.
void *accept_loop(void *arg);
void *redirect_loop(void *arg);

// Formats the 301 answer for a received request text (NUL-terminated, possibly empty) into
// response; returns its length.
size_t redirect_build_response(const char *request, int listen_port, char *response, size_t capacity);
