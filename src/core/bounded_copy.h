// Fixed text buffers: the one copy of a byte range into one, and the length that a formatted
// write left in one.
#pragma once

#include <stddef.h>

// Copies at most capacity - 1 bytes of text[0, length) into out and NUL-terminates the copy.
// capacity must be at least 1.
void copy_bounded(char *out, size_t capacity, const char *text, size_t length);

// The length of the text that snprintf left in a buffer of capacity bytes, given its result:
// the result cut to capacity - 1, and 0 when it failed or the buffer has no room at all.
size_t printed_length(int result, size_t capacity);
