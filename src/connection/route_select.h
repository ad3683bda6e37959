// Choice of the route for a request: matching host, longest path prefix, one tie-break.
#pragma once

#include "core/proxy_state.h"

// The chosen route of g.routes, or nullptr when none matches.
Route *route_select(const char *path, const char *host_name);
