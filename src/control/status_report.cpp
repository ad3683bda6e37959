// The status report: one JSON line built in place from the state record and the current
// settings snapshot, without locks.
#include "control/status_report.h"

#include <stdarg.h>
#include <stdio.h>

#include "transport/access_log.h"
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

// The "targets" member of a route that the configuration gave a list of targets. A route read
// by a start that then failed has no target states: its targets show up and unused.
static void render_targets(ReportWriter *out, const Route *route)
{
    long long now = monotonic_ms();
    report_append(out, ",\"targets\":[");
    for (int32_t t = 0; t < route->target_count; t++) {
        const Target *target = &route->targets[t];
        const TargetState *state = target->state;
        report_append(out, "%s{\"ip\":\"%s\",\"port\":%d,\"weight\":%d,\"up\":%d,\"hits\":%ld,\"errors\":%ld}",
                      t == 0 ? "" : ",", target->ip, target->port, target->weight,
                      state == nullptr || target_is_up(target, now) ? 1 : 0,
                      state != nullptr ? (long)atomic_load_i64(&state->hits) : 0L,
                      state != nullptr ? (long)atomic_load_i64(&state->errors) : 0L);
    }
    report_append(out, "]");
}

// A route's hits and errors: its own counters, or with targets the sums of theirs.
static void route_counts(const Route *route, long *hits, long *errors)
{
    *hits = 0;
    *errors = 0;
    if (!route->has_targets) {
        if (route->counters != nullptr) {
            *hits = (long)atomic_load_i64(&route->counters->hits);
            *errors = (long)atomic_load_i64(&route->counters->errors);
        }
        return;
    }
    for (int32_t t = 0; t < route->target_count; t++) {
        const TargetState *state = route->targets[t].state;
        if (state != nullptr) {
            *hits += (long)atomic_load_i64(&state->hits);
            *errors += (long)atomic_load_i64(&state->errors);
        }
    }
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
    report_append(&out, "\"redirect_port\":%d,\"active_connections\":%ld,\"total_connections\":%ld,",
                  g.redirect_port, (long)atomic_load_i64(&g.active_connections),
                  (long)atomic_load_i64(&g.total_connections));
    // The host's thread is the one that swaps the snapshot, so it may read the current one.
    const Settings *settings = (const Settings *)atomic_load_ptr(&g.settings);
    // Only a configured log is shown: without the key the report keeps its fields.
    if (settings != nullptr && settings->access_log)
        report_append(&out, "\"access_log_dropped\":%ld,", (long)access_log_dropped());
    // Only a configuration that takes the PROXY header shows its refusals.
    if (settings != nullptr && settings->proxy_protocol)
        report_append(&out, "\"proxy_protocol_refused\":%ld,", (long)atomic_load_i64(&g.proxy_refused));
    // HTTP/2's counts only with the key on: without it the report keeps its fields.
    if (settings != nullptr && settings->http2.enabled)
        report_append(&out,
                      "\"h2_connections_active\":%ld,\"h2_connections_total\":%ld,\"h2_streams_active\":%ld,"
                      "\"h2_streams_total\":%ld,",
                      (long)atomic_load_i64(&g.h2_connections_active), (long)atomic_load_i64(&g.h2_connections_total),
                      (long)atomic_load_i64(&g.h2_streams_active), (long)atomic_load_i64(&g.h2_streams_total));
    report_append(&out, "\"routes\":[");
    int count = settings != nullptr ? settings->route_count : 0;
    for (int i = 0; i < count; i++) {
        const Route *route = &settings->routes[i];
        long hits = 0;
        long errors = 0;
        route_counts(route, &hits, &errors);
        report_append(&out,
                      "%s{\"host\":\"%s\",\"path_prefix\":\"%s\",\"target_ip\":\"%s\",\"target_port\":%d,"
                      "\"hits\":%ld,\"errors\":%ld",
                      i == 0 ? "" : ",", route->host, route->path_prefix, route->target_ip, route->target_port,
                      hits, errors);
        // Only with targets, whose health these spare: the report of other routes keeps its fields.
        if (route->has_targets) {
            report_append(&out, ",\"local_errors\":%ld",
                          route->counters != nullptr ? (long)atomic_load_i64(&route->counters->local_errors) : 0L);
            render_targets(&out, route);
        }
        report_append(&out, "}");
    }
    report_append(&out, "],\"last_error\":\"%s\"}", g_err);
}

extern "C" const char *proxy_runtime_status(void)
{
    status_render(g_status_buf, sizeof g_status_buf);
    return g_status_buf;
}
