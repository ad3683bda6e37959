// Request ids ("request_id"): every request carries an X-Request-Id to the backend and into the
// log line. A client's own value is kept when it is a token of at most 64 characters; any other
// gets a new random 128-bit value in hex.
#pragma once

#include <stddef.h>

// An id and its NUL: at most 64 visible characters.
constexpr size_t REQUEST_ID_SIZE = 65;
constexpr size_t REQUEST_ID_MAX = REQUEST_ID_SIZE - 1;

// Whether value[0, length) is a token of 1 to REQUEST_ID_MAX characters.
bool request_id_valid(const char *value, size_t length);

// The id of the request whose head (from its request line) is head[0, length): its first
// X-Request-Id when valid, else a new one. Into out (REQUEST_ID_SIZE bytes).
void request_id_choose(const char *head, size_t length, char *out);

// Rewrites a forwarded head of length bytes that ends in its blank line, in out (capacity bytes),
// so that it carries id as its one X-Request-Id line, just before the blank line. Its new length;
// 0 when it does not fit.
size_t request_id_apply(char *out, size_t length, size_t capacity, const char *id);
