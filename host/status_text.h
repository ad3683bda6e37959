// Readable texts of the status for the operator: the start summary and the watch view.
#pragma once

#include <string>

#include "host/status_snapshot.h"

// The ports of the start summary, which the report does not hold: the report names the
// configured numbers, the library binds their low 16 bits (and for 0 a port the system picks),
// and a check starts the library on other ports than the configured ones.
struct SummaryPorts {
    int listen;              // the port bound, or for a check the one a start would bind
    std::string listen_note; // why it differs from the configured number, or ""
    int redirect;            // the same for the redirect port; 0 when there is none
    bool check;              // a check: "would listen", nothing was bound
};

// Where the proxy listens and its routes, one line each, for the start message.
std::string status_start_summary(const StatusSnapshot &status, const SummaryPorts &ports);

// Requests per second of route index over the interval: the change of its hits divided by
// seconds. Negative when there is no earlier snapshot of the same route table to compare with.
double status_route_rate(const StatusSnapshot &now, const StatusSnapshot *before, size_t index, double seconds);

// The watch view's lines (without terminal control codes). before is the previous refresh's
// snapshot or NULL, seconds the time between the two.
std::string status_watch_view(const StatusSnapshot &now, const StatusSnapshot *before, double seconds);
