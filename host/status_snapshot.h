// The library's status report read into a record, for the views and the metrics.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct TargetSnapshot {
    std::string ip;
    int port;
    int weight;
    bool up;
    int64_t hits;
    int64_t errors;
};

struct RouteSnapshot {
    std::string host;
    std::string path_prefix;
    std::string target_ip;
    int target_port;
    int64_t hits;
    int64_t errors;
    int64_t local_errors;                 // with targets: connects that failed in the proxy itself
    std::vector<TargetSnapshot> targets;  // empty for a route of one target_ip/target_port
};

struct StatusSnapshot {
    bool running;
    bool tls;
    int listen_port;
    std::string listen_address = "0.0.0.0";  // the report names it only when it was configured
    int redirect_port;
    int64_t active_connections;
    int64_t total_connections;
    // HTTP/2's counts: only a configuration with "http2" on reports them.
    bool has_h2 = false;
    int64_t h2_connections_active = 0;
    int64_t h2_connections_total = 0;
    int64_t h2_streams_active = 0;
    int64_t h2_streams_total = 0;
    int64_t access_log_dropped = -1;          // -1: the report has none (no access log)
    int64_t proxy_protocol_refused = -1;      // -1: the report has none (no "proxy_protocol")
    std::vector<RouteSnapshot> routes;
    std::string last_error;
};

// An address and a port as one text: "127.0.0.1:9000", an IPv6 address in brackets ("[::1]:9000")
// so that its colons stay apart from the port's.
std::string address_port_text(const std::string &address, int port);

// The route's backend, target_ip and target_port, as address_port_text writes them.
std::string route_backend_text(const RouteSnapshot &route);

// Reads a report into out. The library writes stored texts into it unescaped, so a report can
// be invalid JSON (a raw control character in a route text, a report cut at its buffer's size):
// then returns false with the reason.
bool status_snapshot_parse(const std::string &report, StatusSnapshot *out, std::string *reason);
