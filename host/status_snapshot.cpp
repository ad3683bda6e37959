// The report parsed with nlohmann::json, every member's type checked before it is read.
#include "host/status_snapshot.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

// Each reader checks the member's type first, so that no nlohmann accessor can throw.
static bool read_int64(const json &object, const char *key, int64_t *value, std::string *reason)
{
    const auto member = object.find(key);
    // The end test has to come first, since an end iterator must not be dereferenced.
    // is_number_integer accepts signed and unsigned integers but not 1.0, true or "1", so those
    // fail with the same reason as an absent member.
    if (member == object.end() || !member->is_number_integer()) {
        *reason = std::string("no integer member \"") + key + "\"";
        return false;
    }
    *value = member->get<int64_t>();
    return true;
}

static bool read_int(const json &object, const char *key, int *value, std::string *reason)
{
    int64_t wide = 0;
    if (!read_int64(object, key, &wide, reason))
        return false;
    *value = (int)wide;
    return true;
}

// Flags are integers in the report: 0 reads as false, any other number as true. A JSON true or
// false is no integer and fails here. On failure *value keeps what it held.
static bool read_flag(const json &object, const char *key, bool *value, std::string *reason)
{
    int64_t number = 0;
    if (!read_int64(object, key, &number, reason))
        return false;
    *value = number != 0;
    return true;
}

static bool read_text(const json &object, const char *key, std::string *value, std::string *reason)
{
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) {
        *reason = std::string("no string member \"") + key + "\"";
        return false;
    }
    *value = member->get<std::string>();
    return true;
}

static bool read_target(const json &object, TargetSnapshot *target, std::string *reason)
{
    if (!object.is_object()) {
        *reason = "a target is not an object";
        return false;
    }
    // The && chain stops at the first member that fails, so reason names that one and the members
    // after it stay unread.
    return read_text(object, "ip", &target->ip, reason) && read_int(object, "port", &target->port, reason) &&
           read_int(object, "weight", &target->weight, reason) && read_flag(object, "up", &target->up, reason) &&
           read_int64(object, "hits", &target->hits, reason) && read_int64(object, "errors", &target->errors, reason);
}

// The "targets" member, which only a route configured with a list of targets has, with its
// "local_errors".
static bool read_targets(const json &object, RouteSnapshot *route, std::string *reason)
{
    const auto targets = object.find("targets");
    if (targets == object.end())
        return true;
    if (!read_int64(object, "local_errors", &route->local_errors, reason))
        return false;
    if (!targets->is_array()) {
        *reason = "no array member \"targets\"";
        return false;
    }
    for (const json &item : *targets) {
        TargetSnapshot target{};
        if (!read_target(item, &target, reason))
            return false;
        route->targets.push_back(target);
    }
    return true;
}

static bool read_route(const json &object, RouteSnapshot *route, std::string *reason)
{
    if (!object.is_object()) {
        *reason = "a route is not an object";
        return false;
    }
    // Members not named here are ignored, so a report with additional ones still reads.
    return read_text(object, "host", &route->host, reason) &&
           read_text(object, "path_prefix", &route->path_prefix, reason) &&
           read_text(object, "target_ip", &route->target_ip, reason) &&
           read_int(object, "target_port", &route->target_port, reason) &&
           read_int64(object, "hits", &route->hits, reason) &&
           read_int64(object, "errors", &route->errors, reason) && read_targets(object, route, reason);
}

bool status_snapshot_parse(const std::string &report, StatusSnapshot *out, std::string *reason)
{
    const json root = json::parse(report, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        *reason = "status report is not a JSON object";
        return false;
    }
    *out = StatusSnapshot{};
    if (!read_flag(root, "running", &out->running, reason) || !read_flag(root, "tls", &out->tls, reason) ||
        !read_int(root, "listen_port", &out->listen_port, reason) ||
        !read_int(root, "redirect_port", &out->redirect_port, reason) ||
        !read_int64(root, "active_connections", &out->active_connections, reason) ||
        !read_int64(root, "total_connections", &out->total_connections, reason) ||
        !read_text(root, "last_error", &out->last_error, reason))
        return false;
    if (root.contains("listen_address") && !read_text(root, "listen_address", &out->listen_address, reason))
        return false;
    out->has_h2 = root.contains("h2_connections_active");
    if (out->has_h2 && (!read_int64(root, "h2_connections_active", &out->h2_connections_active, reason) ||
                        !read_int64(root, "h2_connections_total", &out->h2_connections_total, reason) ||
                        !read_int64(root, "h2_streams_active", &out->h2_streams_active, reason) ||
                        !read_int64(root, "h2_streams_total", &out->h2_streams_total, reason)))
        return false;
    if (root.contains("access_log_dropped") &&
        !read_int64(root, "access_log_dropped", &out->access_log_dropped, reason))
        return false;
    if (root.contains("proxy_protocol_refused") &&
        !read_int64(root, "proxy_protocol_refused", &out->proxy_protocol_refused, reason))
        return false;
    const auto routes = root.find("routes");
    if (routes == root.end() || !routes->is_array()) {
        *reason = "no array member \"routes\"";
        return false;
    }
    for (const json &item : *routes) {
        RouteSnapshot route{};
        if (!read_route(item, &route, reason))
            return false;
        out->routes.push_back(route);
    }
    return true;
}

std::string address_port_text(const std::string &address, int port)
{
    if (address.find(':') != std::string::npos)
        return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

// Entries of route.targets are not consulted; status_start_summary and status_watch_view add those
// themselves.
std::string route_backend_text(const RouteSnapshot &route)
{
    return address_port_text(route.target_ip, route.target_port);
}
