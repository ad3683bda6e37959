// The one copy of a byte range into a fixed text buffer.
#pragma once

#include <stddef.h>

// Copies at most capacity - 1 bytes of text[0, length) into out and NUL-terminates the copy.
// capacity must be at least 1.
void copy_bounded(char *out, size_t capacity, const char *text, size_t length);
