// Formatting of the start summary and the watch view; control characters of route texts are
// shown as escapes.
#include "host/status_text.h"

#include <stdio.h>

// Room for one line with the longest route texts the library stores (255-character host and prefix).
constexpr size_t STATUS_LINE_SIZE = 1024;

// A route text as one line: control characters (a JSON escape such as \n in the configuration
// becomes a real one in the report) are shown as escapes.
static std::string shown_text(const std::string &text)
{
    std::string shown;
    for (char c : text) {
        const unsigned char byte = (unsigned char)c;
        if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\x%02x", byte);
            shown += escape;
        } else {
            shown += c;
        }
    }
    return shown;
}

// An empty host and "*" both match any host; the view shows both as "*".
static std::string shown_host(const RouteSnapshot &route)
{
    return route.host.empty() ? "*" : shown_text(route.host);
}

std::string status_start_summary(const StatusSnapshot &status, const SummaryPorts &ports)
{
    char line[STATUS_LINE_SIZE];
    snprintf(line, sizeof line, "%s on %s (%s%s)\n", ports.check ? "would listen" : "listening",
             address_port_text(status.listen_address, ports.listen).c_str(), status.tls ? "TLS" : "plain HTTP",
             ports.listen_note.c_str());
    std::string out = line;
    if (ports.redirect > 0) {
        snprintf(line, sizeof line, "%s plain HTTP on %s to https on port %d\n",
                 ports.check ? "would redirect" : "redirecting",
                 address_port_text(status.listen_address, ports.redirect).c_str(), ports.listen);
        out += line;
    }
    for (size_t i = 0; i < status.routes.size(); i++) {
        const RouteSnapshot &route = status.routes[i];
        snprintf(line, sizeof line, "route %zu: host %s, prefix %s -> %s", i, shown_host(route).c_str(),
                 shown_text(route.path_prefix).c_str(), route_backend_text(route).c_str());
        out += line;
        // The first target is the one named above; the others follow it.
        for (size_t t = 1; t < route.targets.size(); t++)
            out += ", " + address_port_text(route.targets[t].ip, route.targets[t].port);
        out += "\n";
    }
    return out;
}

double status_route_rate(const StatusSnapshot &now, const StatusSnapshot *before, size_t index, double seconds)
{
    if (before == nullptr || seconds <= 0 || index >= now.routes.size() ||
        before->routes.size() != now.routes.size())
        return -1;
    const RouteSnapshot &was = before->routes[index];
    const RouteSnapshot &is = now.routes[index];
    // A restart with another configuration, or counters that went back: no meaningful rate.
    if (was.host != is.host || was.path_prefix != is.path_prefix || is.hits < was.hits)
        return -1;
    return (double)(is.hits - was.hits) / seconds;
}

std::string status_watch_view(const StatusSnapshot &now, const StatusSnapshot *before, double seconds)
{
    char line[STATUS_LINE_SIZE];
    snprintf(line, sizeof line, "quorvel-proxy  %s  %s on port %d",
             now.running ? "running" : "stopped", now.tls ? "TLS" : "plain HTTP", now.listen_port);
    std::string out = line;
    if (now.redirect_port > 0) {
        snprintf(line, sizeof line, ", redirect on port %d", now.redirect_port);
        out += line;
    }
    snprintf(line, sizeof line, "\nconnections: %lld active, %lld total\n", (long long)now.active_connections,
             (long long)now.total_connections);
    out += line;
    if (now.has_h2) {
        snprintf(line, sizeof line, "http/2: %lld connections active, %lld total; %lld streams active, %lld total\n",
                 (long long)now.h2_connections_active, (long long)now.h2_connections_total,
                 (long long)now.h2_streams_active, (long long)now.h2_streams_total);
        out += line;
    }
    out += "\n";
    snprintf(line, sizeof line, "%-3s %-24s %-16s %-21s %10s %8s %8s\n", "#", "host", "prefix", "backend", "hits",
             "errors", "req/s");
    out += line;
    for (size_t i = 0; i < now.routes.size(); i++) {
        const RouteSnapshot &route = now.routes[i];
        const std::string backend = route_backend_text(route);
        const double rate = status_route_rate(now, before, i, seconds);
        char rate_text[32];
        if (rate < 0)
            snprintf(rate_text, sizeof rate_text, "-");
        else
            snprintf(rate_text, sizeof rate_text, "%.1f", rate);
        snprintf(line, sizeof line, "%-3zu %-24s %-16s %-21s %10lld %8lld %8s\n", i, shown_host(route).c_str(),
                 shown_text(route.path_prefix).c_str(), backend.c_str(), (long long)route.hits, (long long)route.errors,
                 rate_text);
        out += line;
        for (const TargetSnapshot &target : route.targets) {
            const std::string address = address_port_text(target.ip, target.port);
            snprintf(line, sizeof line, "    %-41s %-21s %10lld %8lld %8s\n", target.up ? "up" : "down",
                     address.c_str(), (long long)target.hits, (long long)target.errors, "");
            out += line;
        }
    }
    out += "\nlast error: " + (now.last_error.empty() ? std::string("(none)") : shown_text(now.last_error)) + "\n";
    return out;
}
