// The forwarded head of the tunnel mode: the client's head without its X-Forwarded-For/-Proto/
// -Host lines, then the proxy's own.
#pragma once

#include <stddef.h>

#include "core/net_address.h"
#include "http/request_head.h"

constexpr size_t FORWARD_HEAD_SIZE = 16896;
// The proxy's forwarding lines at their longest: the fixed text, "https", an IPv6 client address
// and a whole Host value. A head of any size the readers take still fits with them.
constexpr size_t FORWARD_BLOCK_MAX = sizeof "X-Forwarded-For: \r\nX-Forwarded-Proto: \r\nX-Forwarded-Host: \r\n\r\n" - 1 +
                                     sizeof "https" - 1 + (ADDRESS_TEXT_SIZE - 1) + (HEAD_HOST_SIZE - 1);
static_assert(HEAD_BUF_SIZE + FORWARD_BLOCK_MAX <= FORWARD_HEAD_SIZE, "the longest head and block fit");

// Builds the head without the client's X-Forwarded-For/-Proto/-Host lines and with the proxy's
// own, into out (FORWARD_HEAD_SIZE bytes). Returns its length.
size_t forward_head_build(const RequestHead *head, const char *peer_ip, bool is_tls, char *out);

// The bytes the client sent behind its head, which follow the forwarded head to the backend:
// their length, and where they begin in *rest.
size_t forward_head_rest(const RequestHead *head, const char **rest);

// Whether a head line of length bytes is one of the client's forwarding lines, which the proxy
// replaces with its own.
bool is_forwarding_header(const char *line, size_t length);

// Writes the proxy's forwarding lines and the blank line that ends the head into out (capacity
// bytes, cut to fit); returns their length. An empty host_header is written as "-".
size_t forward_block_write(char *out, size_t capacity, const char *peer_ip, bool is_tls, const char *host_header);
