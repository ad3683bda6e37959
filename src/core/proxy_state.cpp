// Storage of the state record and the error buffer, the error writer and the record's reset.
#include "core/proxy_state.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

ProxyState g;
char g_err[ERROR_BUF_SIZE];

void set_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(g_err, sizeof g_err, format, args);
    va_end(args);
}

void target_state_reset(TargetState *state)
{
    atomic_reset_i64(&state->hits);
    atomic_reset_i64(&state->errors);
    atomic_reset_i64(&state->in_flight);
    atomic_reset_i64(&state->fails);
    atomic_reset_i64(&state->fail_window_ms);
    atomic_reset_i64(&state->down_until_ms);
    atomic_store_i32(&state->check_down, 0);
    atomic_store_i32(&state->check_fails, 0);
    state->current = 0;
}

static void route_reset(Route *route)
{
    memset(route->host, 0, sizeof route->host);
    memset(route->path_prefix, 0, sizeof route->path_prefix);
    memset(route->target_ip, 0, sizeof route->target_ip);
    route->target_port = 0;
    atomic_reset_i64(&route->hits);
    atomic_reset_i64(&route->errors);
    for (Target &target : route->targets) {
        memset(target.ip, 0, sizeof target.ip);
        target.port = 0;
        target.weight = 0;
        target_state_reset(&target.state);
    }
    route->target_count = 0;
    route->has_targets = 0;
    route->balance = BALANCE_ROUND_ROBIN;
    route->max_fails = 0;
    route->fail_timeout_ms = 0;
    memset(&route->health, 0, sizeof route->health);
    // Never held here: no thread of a run exists while the record is reset.
    route->lock = PTHREAD_MUTEX_INITIALIZER;
}

// Field by field rather than one memset over the record, which would also write running.
void proxy_state_reset(void)
{
    atomic_store_i32(&g.stopping, 0);
    g.tls_enabled = 0;
    g.listen_port = 0;
    g.redirect_port = 0;
    g.per_request = 0;
    g.backend_idle_max = 0;
    g.backend_idle_ms = 0;
    g.idle_timeout_ms = 0;
    g.response_timeout_ms = 0;
    g.header_timeout_ms = 0;
    g.max_connections = 0;
    for (Route &route : g.routes)
        route_reset(&route);
    g.route_count = 0;
    atomic_store_i32(&g.listen_fd, -1);
    atomic_store_i32(&g.redirect_fd, -1);
    memset(&g.accept_thread, 0, sizeof g.accept_thread);
    memset(&g.redirect_thread, 0, sizeof g.redirect_thread);
    g.accept_thread_started = 0;
    g.redirect_thread_started = 0;
    atomic_reset_i64(&g.active_connections);
    atomic_reset_i64(&g.total_connections);
    memset(&g.ssl_config, 0, sizeof g.ssl_config);
    memset(&g.server_cert, 0, sizeof g.server_cert);
    memset(&g.server_key, 0, sizeof g.server_key);
    memset(&g.entropy, 0, sizeof g.entropy);
    memset(&g.drbg, 0, sizeof g.drbg);
    g.tls_ready = 0;
    memset(g.key_copies, 0, sizeof g.key_copies);
    g.key_copy_count = 0;
    atomic_reset_u32(&g.next_key_copy);
    memset(g.tls_suites, 0, sizeof g.tls_suites);
    g.tls_session_tickets = 0;
    memset(&g.tickets, 0, sizeof g.tickets);
}
