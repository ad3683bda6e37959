// Choice of the route for a request: matching host, longest path prefix, one tie-break.
#pragma once

#include <stddef.h>

#include "core/proxy_state.h"

// The chosen route of the snapshot's table, or nullptr when none matches.
Route *route_select(Settings *settings, const char *path, const char *host_name);

// The part of a request target that routing compares with path prefixes: the target itself, or
// for an absolute-form target ("http://host:port/path") the path after its authority, "/" when
// it has none.
const char *route_path(const char *target);

// The host a request names by its route alone, for a request that named none and for the health
// checks: the route's host, or for a route that names none ("" or "*") the target's address and
// port ("[::1]:9000" for IPv6). Written into out (capacity bytes, at least ROUTE_HOST_SIZE);
// returns its length.
size_t route_implied_host(const Route *route, int32_t target_index, char *out, size_t capacity);
