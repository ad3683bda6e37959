// Renders the proxy's settings, counters, routes and last error as one line of JSON.
#pragma once

#include <stddef.h>

constexpr size_t STATUS_BUF_SIZE = 8192;

// Writes the report into buffer, cut to capacity - 1 characters and NUL-terminated; never
// writes past capacity bytes.
void status_render(char *buffer, size_t capacity);
