// Storage of the state record and the error buffer, and the error writer.
#include "control/proxy_state.h"

#include <stdarg.h>
#include <stdio.h>

ProxyState g;
char g_err[ERROR_BUF_SIZE];

void set_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(g_err, sizeof g_err, format, args);
    va_end(args);
}
