// Storage of the state record and the error buffer, the error writer and the record's reset.
#include "core/proxy_state.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

ProxyState g;
char g_err[ERROR_BUF_SIZE];
const char *g_last_error = g_err;
static char *g_err_out = g_err;

void error_target_set(char *buffer)
{
    g_err_out = buffer;
}

void set_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(g_err_out, ERROR_BUF_SIZE, format, args);
    va_end(args);
}

// Field by field rather than one memset over the record, which would also write running. The
// snapshot stays: the start that calls this replaces it.
void proxy_state_reset(void)
{
    atomic_store_i32(&g.stopping, 0);
    g.tls_enabled = 0;
    g.listen_port = 0;
    memset(g.listen_address, 0, sizeof g.listen_address);
    g.redirect_port = 0;
    g.listen_backlog = 0;
    g.workers = 0;
    atomic_store_i32(&g.listen_fd, -1);
    atomic_store_i32(&g.redirect_fd, -1);
    memset(&g.accept_thread, 0, sizeof g.accept_thread);
    memset(&g.redirect_thread, 0, sizeof g.redirect_thread);
    g.accept_thread_started = 0;
    g.redirect_thread_started = 0;
    atomic_reset_i64(&g.active_connections);
    atomic_reset_i64(&g.total_connections);
    atomic_reset_i64(&g.proxy_refused);
    atomic_reset_i64(&g.h2_connections_active);
    atomic_reset_i64(&g.h2_connections_total);
    atomic_reset_i64(&g.h2_streams_active);
    atomic_reset_i64(&g.h2_streams_total);
    memset(&g.entropy, 0, sizeof g.entropy);
    memset(&g.drbg, 0, sizeof g.drbg);
    g.random_ready = 0;
}

bool connection_admit(int64_t limit)
{
    // One step for the place and the look at the limit: loops that admit at once never pass it
    // together, as a look followed by a count could.
    int64_t active = atomic_add_fetch_i64(&g.active_connections, 1);
    if (limit <= 0 || active <= limit)
        return true;
    atomic_add_i64(&g.active_connections, -1);
    return false;
}

void connection_counted(void)
{
    atomic_add_i64(&g.total_connections, 1);
}

void connection_not_served(void)
{
    atomic_add_i64(&g.total_connections, -1);
    atomic_add_i64(&g.active_connections, -1);
}

void connection_ended(void)
{
    atomic_add_i64(&g.active_connections, -1);
}
