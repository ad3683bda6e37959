// Route selection over the read-only route table.
#include "http/route_select.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

static bool host_matches(const Route *route, const char *host_name)
{
    return route->host[0] == '\0' || strcmp(route->host, "*") == 0 || strcasecmp(route->host, host_name) == 0;
}

// The prefix must end at a segment boundary unless it is a single byte or ends in '/'.
static bool prefix_matches(const Route *route, const char *path, size_t length)
{
    if (strncmp(path, route->path_prefix, length) != 0)
        return false;
    if (length < 2 || route->path_prefix[length - 1] == '/')
        return true;
    char next = path[length];
    return next == '/' || next == '?' || next == '\0';
}

Route *route_select(Settings *settings, const char *path, const char *host_name)
{
    int count = settings->route_count;
    Route *best = nullptr;
    size_t best_length = 0;
    for (int i = 0; i < count; i++) {
        Route *route = &settings->routes[i];
        if (!host_matches(route, host_name))
            continue;
        size_t length = strlen(route->path_prefix);
        if (!prefix_matches(route, path, length))
            continue;
        // At equal length a route with a host pattern displaces one without.
        if (best == nullptr || length > best_length ||
            (length == best_length && route->host[0] != '\0' && best->host[0] == '\0')) {
            best = route;
            best_length = length;
        }
    }
    return best;
}

const char *route_path(const char *target)
{
    const char *scheme_end = strstr(target, "://");
    if (scheme_end == nullptr || (strncasecmp(target, "http", 4) != 0))
        return target;
    size_t scheme_length = (size_t)(scheme_end - target);
    if (scheme_length != 4 && !(scheme_length == 5 && (target[4] == 's' || target[4] == 'S')))
        return target;
    const char *path = strpbrk(scheme_end + 3, "/?");
    return path != nullptr && *path == '/' ? path : "/";
}

size_t route_implied_host(const Route *route, int32_t target_index, char *out, size_t capacity)
{
    const Target *chosen = &route->targets[target_index];
    int length;
    if (route->host[0] != '\0' && strcmp(route->host, "*") != 0)
        length = snprintf(out, capacity, "%s", route->host);
    else if (strchr(chosen->ip, ':') != nullptr)
        length = snprintf(out, capacity, "[%s]:%d", chosen->ip, chosen->port);
    else
        length = snprintf(out, capacity, "%s:%d", chosen->ip, chosen->port);
    if (length < 0)
        return 0;
    return (size_t)length < capacity ? (size_t)length : capacity - 1;
}
