// The status report: one JSON line built in place from the state record and the current
// settings snapshot, without locks.
#include "control/status_report.h"

#include <stdarg.h>
#include <stdio.h>

#include "core/bounded_copy.h"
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

void status_render(char *buffer, size_t capacity)
{
    if (capacity == 0)
        return;
    ReportWriter out = {buffer, capacity, 0};
    buffer[0] = '\0';
    report_append(&out, "{\"running\":%d,\"tls\":%d,\"listen_port\":%d,", atomic_load_i32(&g.running) != 0 ? 1 : 0,
                  g.tls_enabled != 0 ? 1 : 0, g.listen_port);
    // Only a configured address is shown: without the key the report keeps its fields.
    if (g.listen_address[0] != '\0')
        report_append(&out, "\"listen_address\":\"%s\",", g.listen_address);
    report_append(&out, "\"redirect_port\":%d,\"active_connections\":%ld,\"total_connections\":%ld,\"routes\":[",
                  g.redirect_port, (long)atomic_load_i64(&g.active_connections),
                  (long)atomic_load_i64(&g.total_connections));
    // The host's thread is the one that swaps the snapshot, so it may read the current one.
    const Settings *settings = (const Settings *)atomic_load_ptr(&g.settings);
    int count = settings != nullptr ? settings->route_count : 0;
    for (int i = 0; i < count; i++) {
        const Route *route = &settings->routes[i];
        // A route read by a start that then failed has no counters.
        const RouteCounters *counters = route->counters;
        report_append(&out,
                      "%s{\"host\":\"%s\",\"path_prefix\":\"%s\",\"target_ip\":\"%s\",\"target_port\":%d,"
                      "\"hits\":%ld,\"errors\":%ld}",
                      i == 0 ? "" : ",", route->host, route->path_prefix, route->target_ip, route->target_port,
                      counters != nullptr ? (long)atomic_load_i64(&counters->hits) : 0L,
                      counters != nullptr ? (long)atomic_load_i64(&counters->errors) : 0L);
    }
    report_append(&out, "],\"last_error\":\"%s\"}", g_err);
}

extern "C" const char *proxy_runtime_status(void)
{
    status_render(g_status_buf, sizeof g_status_buf);
    return g_status_buf;
}
