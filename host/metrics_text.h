// The status counters in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <string>

#include "host/reload_record.h"
#include "host/status_snapshot.h"

constexpr const char *METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// A label value with backslash, double quote and line feed escaped as the format requires.
std::string metrics_label_escape(const std::string &value);

// All metric families of one snapshot, each with its # HELP and # TYPE lines.
std::string metrics_render(const StatusSnapshot &status);

// The reload families: the counts of reloads taken and refused, and once one was refused, when
// and why (the message as the label of a series of value 1).
std::string metrics_render_reloads(const ReloadRecord &record);
