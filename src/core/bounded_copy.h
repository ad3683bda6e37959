// Fixed text buffers: the one copy of a byte range into one, the length that a formatted write
// left in one, and the next part of one that is read out in pieces.
#pragma once

#include <stddef.h>

// Copies at most capacity - 1 bytes of text[0, length) into out and NUL-terminates the copy.
// capacity must be at least 1.
void copy_bounded(char *out, size_t capacity, const char *text, size_t length);

// The length of the text that snprintf left in a buffer of capacity bytes, given its result:
// the result cut to capacity - 1, and 0 when it failed or the buffer has no room at all.
size_t printed_length(int result, size_t capacity);

// Copies the next part of text[*sent, length) into out, at most capacity bytes, and moves *sent
// past it; returns the part's length (0 once all is sent).
size_t copy_part(char *out, size_t capacity, const char *text, size_t length, size_t *sent);
