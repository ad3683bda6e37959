// Readable texts of the status for the operator: the start summary and the watch view.
#pragma once

#include <string>

#include "host/status_snapshot.h"

// Where the proxy listens and its routes, one line each, for the start message.
std::string status_start_summary(const StatusSnapshot &status);

// Requests per second of route index over the interval: the change of its hits divided by
// seconds. Negative when there is no earlier snapshot of the same route table to compare with.
double status_route_rate(const StatusSnapshot &now, const StatusSnapshot *before, size_t index, double seconds);

// The watch view's lines (without terminal control codes). before is the previous refresh's
// snapshot or NULL, seconds the time between the two.
std::string status_watch_view(const StatusSnapshot &now, const StatusSnapshot *before, double seconds);
