// The answer of the HTTPS redirect responder: a 301 to the same host and path on the TLS port.
#pragma once

#include <stddef.h>

// Formats the 301 answer for a received request text (NUL-terminated, possibly empty) into
// response; returns its length.
size_t redirect_build_response(const char *request, int listen_port, char *response, size_t capacity);
