// Active health checks: one thread of the run sends every target of a route with
// "health_check" its GET on the route's interval, all checks in flight at once over one poll.
#pragma once

// Starts the thread when some route has a health check; true without one. Called by the start
// after the routes are loaded; false (with the message set) when it cannot.
bool health_check_start(void);

// Ends the thread and closes the checks in flight. Does nothing when there was no start.
void health_check_stop(void);
