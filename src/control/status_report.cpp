// The status report: one JSON line built in place from the state record, without locks.
#include "control/status_report.h"

#include <stdarg.h>
#include <stdio.h>

#include "transport/backend_choice.h"
#include "core/bounded_copy.h"
#include "core/socket_io.h"
#include "core/proxy_state.h"
#include "quorvel_proxy.h"

static char g_status_buf[STATUS_BUF_SIZE];

// Appends to the report; once the buffer is full, further pieces are dropped and the text stays
// cut at capacity - 1 characters.
struct ReportWriter {
    char *buffer;
    size_t capacity;
    size_t used;
};

__attribute__((format(printf, 2, 3)))
static void report_append(ReportWriter *out, const char *format, ...)
{
    if (out->used + 1 >= out->capacity)
        return;
    va_list args;
    va_start(args, format);
    int written = vsnprintf(out->buffer + out->used, out->capacity - out->used, format, args);
    va_end(args);
    out->used += printed_length(written, out->capacity - out->used);
}

// The "targets" member of a route that the configuration gave a list of targets.
static void render_targets(ReportWriter *out, const Route *route)
{
    long long now = monotonic_ms();
    report_append(out, ",\"targets\":[");
    for (int32_t t = 0; t < route->target_count; t++) {
        const Target *target = &route->targets[t];
        report_append(out, "%s{\"ip\":\"%s\",\"port\":%d,\"weight\":%d,\"up\":%d,\"hits\":%ld,\"errors\":%ld}",
                      t == 0 ? "" : ",", target->ip, target->port, target->weight, target_is_up(target, now) ? 1 : 0,
                      (long)atomic_load_i64(&target->state.hits), (long)atomic_load_i64(&target->state.errors));
    }
    report_append(out, "]");
}

void status_render(char *buffer, size_t capacity)
{
    if (capacity == 0)
        return;
    ReportWriter out = {buffer, capacity, 0};
    buffer[0] = '\0';
    report_append(&out,
                  "{\"running\":%d,\"tls\":%d,\"listen_port\":%d,\"redirect_port\":%d,"
                  "\"active_connections\":%ld,\"total_connections\":%ld,\"routes\":[",
                  atomic_load_i32(&g.running) != 0 ? 1 : 0, g.tls_enabled != 0 ? 1 : 0, g.listen_port,
                  g.redirect_port, (long)atomic_load_i64(&g.active_connections),
                  (long)atomic_load_i64(&g.total_connections));
    for (int i = 0; i < g.route_count; i++) {
        const Route *route = &g.routes[i];
        report_append(&out,
                      "%s{\"host\":\"%s\",\"path_prefix\":\"%s\",\"target_ip\":\"%s\",\"target_port\":%d,"
                      "\"hits\":%ld,\"errors\":%ld",
                      i == 0 ? "" : ",", route->host, route->path_prefix, route->target_ip, route->target_port,
                      (long)atomic_load_i64(&route->hits), (long)atomic_load_i64(&route->errors));
        if (route->has_targets)
            render_targets(&out, route);
        report_append(&out, "}");
    }
    report_append(&out, "],\"last_error\":\"%s\"}", g_err);
}

extern "C" const char *proxy_runtime_status(void)
{
    status_render(g_status_buf, sizeof g_status_buf);
    return g_status_buf;
}
