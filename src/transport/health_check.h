// Active health checks: one thread of the run sends every target of a route with
// "health_check" its GET on the route's interval, all checks in flight at once over one poll.
#pragma once

#include "core/proxy_state.h"

// Starts the thread when settings has a route with a health check and it does not run yet; true
// otherwise. Called by the start and by a reload before it publishes settings; false (with the
// message set) when it cannot. Host thread.
bool health_check_start(const Settings *settings);

// After a reload has published a snapshot: the thread moves its checks to it.
void health_check_follow(void);

// Ends the thread, which closes the checks in flight and gives up its snapshot. Does nothing
// when the thread does not run. Host thread.
void health_check_stop(void);
