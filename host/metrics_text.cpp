// The snapshot rendered as metric families, each with its HELP and TYPE lines, the routes and
// their targets as labelled series.
#include "host/metrics_text.h"

std::string metrics_label_escape(const std::string &value)
{
    std::string escaped;
    escaped.reserve(value.size());
    for (char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

static void family_head(std::string *out, const char *name, const char *type, const char *help)
{
    *out += std::string("# HELP ") + name + " " + help + "\n";
    *out += std::string("# TYPE ") + name + " " + type + "\n";
}

static void sample(std::string *out, const char *name, const std::string &labels, long long value)
{
    *out += name;
    if (!labels.empty())
        *out += "{" + labels + "}";
    *out += " " + std::to_string(value) + "\n";
}

// The route's table position is a label too: two routes may share host, prefix and backend, and
// every series must be unique.
static std::string route_labels(const RouteSnapshot &route, size_t index)
{
    return "route=\"" + std::to_string(index) + "\",host=\"" + metrics_label_escape(route.host) +
           "\",prefix=\"" + metrics_label_escape(route.path_prefix) + "\",backend=\"" +
           metrics_label_escape(route_backend_text(route)) + "\"";
}

static std::string target_labels(const TargetSnapshot &target, size_t route)
{
    return "route=\"" + std::to_string(route) + "\",target=\"" +
           metrics_label_escape(address_port_text(target.ip, target.port)) + "\"";
}

// The per-target families, written only when some route lists targets, so that the metrics of
// a configuration without them stay as they were.
static void render_targets(std::string *out, const StatusSnapshot &status)
{
    bool any = false;
    for (const RouteSnapshot &route : status.routes)
        any = any || !route.targets.empty();
    if (!any)
        return;
    struct Family {
        const char *name, *type, *help;
        long long (*value)(const TargetSnapshot &);
    };
    const Family families[] = {
        {"quorvel_proxy_target_up", "gauge", "Whether the route's backend takes requests (1) or is out (0).",
         [](const TargetSnapshot &t) { return (long long)(t.up ? 1 : 0); }},
        {"quorvel_proxy_target_hits_total", "counter", "Backend connections made to the target for the route.",
         [](const TargetSnapshot &t) { return (long long)t.hits; }},
        {"quorvel_proxy_target_errors_total", "counter", "Connects to the target of the route that failed.",
         [](const TargetSnapshot &t) { return (long long)t.errors; }},
    };
    for (const Family &family : families) {
        family_head(out, family.name, family.type, family.help);
        for (size_t i = 0; i < status.routes.size(); i++) {
            for (const TargetSnapshot &target : status.routes[i].targets)
                sample(out, family.name, target_labels(target, i), family.value(target));
        }
    }
    family_head(out, "quorvel_proxy_route_local_errors_total", "counter",
                "Connects of the route that failed in the proxy itself (no descriptor or memory), no target's fault.");
    for (size_t i = 0; i < status.routes.size(); i++) {
        if (!status.routes[i].targets.empty())
            sample(out, "quorvel_proxy_route_local_errors_total", route_labels(status.routes[i], i),
                   status.routes[i].local_errors);
    }
}

// Only a report of a configuration with "http2" on has these.
static void render_h2(std::string *out, const StatusSnapshot &status)
{
    family_head(out, "quorvel_proxy_h2_active_connections", "gauge", "HTTP/2 client connections open now.");
    sample(out, "quorvel_proxy_h2_active_connections", "", status.h2_connections_active);
    family_head(out, "quorvel_proxy_h2_connections_total", "counter",
                "Client connections that spoke HTTP/2 since the proxy started.");
    sample(out, "quorvel_proxy_h2_connections_total", "", status.h2_connections_total);
    family_head(out, "quorvel_proxy_h2_active_streams", "gauge", "HTTP/2 streams open now.");
    sample(out, "quorvel_proxy_h2_active_streams", "", status.h2_streams_active);
    family_head(out, "quorvel_proxy_h2_streams_total", "counter", "HTTP/2 streams since the proxy started.");
    sample(out, "quorvel_proxy_h2_streams_total", "", status.h2_streams_total);
}

std::string metrics_render(const StatusSnapshot &status)
{
    std::string out;
    family_head(&out, "quorvel_proxy_running", "gauge", "Whether the proxy is running (1) or stopped (0).");
    sample(&out, "quorvel_proxy_running", "", status.running ? 1 : 0);
    family_head(&out, "quorvel_proxy_active_connections", "gauge", "Client connections open now.");
    sample(&out, "quorvel_proxy_active_connections", "", status.active_connections);
    family_head(&out, "quorvel_proxy_connections_total", "counter",
                "Client connections accepted since the proxy started.");
    sample(&out, "quorvel_proxy_connections_total", "", status.total_connections);
    if (status.has_h2)
        render_h2(&out, status);
    // Only with an access log, so that the metrics of a configuration without one stay as they were.
    if (status.access_log_dropped >= 0) {
        family_head(&out, "quorvel_proxy_access_log_dropped_total", "counter",
                    "Access log lines dropped because their buffer was full or the file refused them.");
        sample(&out, "quorvel_proxy_access_log_dropped_total", "", status.access_log_dropped);
    }
    // Only with "proxy_protocol", likewise.
    if (status.proxy_protocol_refused >= 0) {
        family_head(&out, "quorvel_proxy_protocol_refused_total", "counter",
                    "Client connections closed for their PROXY protocol header or their peer.");
        sample(&out, "quorvel_proxy_protocol_refused_total", "", status.proxy_protocol_refused);
    }
    family_head(&out, "quorvel_proxy_route_hits_total", "counter",
                "Backend connections made for requests of the route.");
    for (size_t i = 0; i < status.routes.size(); i++)
        sample(&out, "quorvel_proxy_route_hits_total", route_labels(status.routes[i], i), status.routes[i].hits);
    family_head(&out, "quorvel_proxy_route_errors_total", "counter",
                "Backend connections of the route that could not be made.");
    for (size_t i = 0; i < status.routes.size(); i++)
        sample(&out, "quorvel_proxy_route_errors_total", route_labels(status.routes[i], i),
               status.routes[i].errors);
    render_targets(&out, status);
    return out;
}

std::string metrics_render_reloads(const ReloadRecord &record)
{
    std::string out;
    family_head(&out, "quorvel_proxy_reloads_total", "counter", "SIGHUP reloads that took the configuration file.");
    sample(&out, "quorvel_proxy_reloads_total", "", record.reloads);
    family_head(&out, "quorvel_proxy_reload_failures_total", "counter",
                "SIGHUP reloads that kept the running configuration.");
    sample(&out, "quorvel_proxy_reload_failures_total", "", record.failures);
    if (record.failures == 0)
        return out;
    family_head(&out, "quorvel_proxy_last_reload_failure_timestamp_seconds", "gauge",
                "Unix time of the last reload that kept the running configuration.");
    sample(&out, "quorvel_proxy_last_reload_failure_timestamp_seconds", "", record.last_failure_at);
    family_head(&out, "quorvel_proxy_last_reload_failure_info", "gauge",
                "Why the last refused reload was refused, as its message label.");
    sample(&out, "quorvel_proxy_last_reload_failure_info",
           "message=\"" + metrics_label_escape(record.last_failure) + "\"", 1);
    return out;
}
