// Copying a byte range into a fixed text buffer, cut at its capacity.
#include "core/bounded_copy.h"

#include <string.h>

void copy_bounded(char *out, size_t capacity, const char *text, size_t length)
{
    if (length > capacity - 1)
        length = capacity - 1;
    memcpy(out, text, length);
    out[length] = '\0';
}
