// Bounded copies and formatted writes into fixed text buffers, cut at their capacity.
#include "core/bounded_copy.h"

#include <string.h>

void copy_bounded(char *out, size_t capacity, const char *text, size_t length)
{
    if (length > capacity - 1)
        length = capacity - 1;
    memcpy(out, text, length);
    out[length] = '\0';
}

size_t copy_part(char *out, size_t capacity, const char *text, size_t length, size_t *sent)
{
    size_t part = length - *sent;
    if (part > capacity)
        part = capacity;
    memcpy(out, text + *sent, part);
    *sent += part;
    return part;
}

size_t printed_length(int result, size_t capacity)
{
    if (result < 0 || capacity == 0)
        return 0;
    return (size_t)result < capacity ? (size_t)result : capacity - 1;
}
