// Operator messages formatted into one buffer and written with one call.
#include "host/messages.h"

#include <stdarg.h>
#include <stdio.h>

void say(const char *format, ...)
{
    // One buffer and one write, so that the line is not interleaved with another thread's output.
    char line[2048];
    const int prefix = snprintf(line, sizeof line, "quorvel-proxy: ");
    va_list args;
    va_start(args, format);
    vsnprintf(line + prefix, sizeof line - (size_t)prefix, format, args);
    va_end(args);
    fprintf(stderr, "%s\n", line);
}
