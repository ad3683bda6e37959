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
