// Host value split: the name before the port, IPv6 literals kept whole.
#include "http/host_name.h"

#include <string.h>

size_t host_name_length(const char *value, size_t length)
{
    // The colons inside brackets belong to the address; one without its ']' is cut like any
    // other value.
    if (length > 0 && value[0] == '[') {
        const char *close = (const char *)memchr(value, ']', length);
        if (close != nullptr)
            return (size_t)(close - value) + 1;
    }
    const char *colon = (const char *)memchr(value, ':', length);
    return colon != nullptr ? (size_t)(colon - value) : length;
}
