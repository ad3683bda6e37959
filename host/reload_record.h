// What the SIGHUP reloads of this run did, kept for the admin endpoint and the watch view: the
// main thread records, the admin server's threads read.
#pragma once

#include <stdint.h>

#include <string>

struct ReloadRecord {
    int64_t reloads;          // reloads that took the file
    int64_t failures;         // reloads that kept the running configuration
    int64_t last_failure_at;  // Unix time of the last failure, seconds; 0 before the first
    std::string last_failure; // its message; empty before the first
    std::string last;         // "reloaded" or "failed: ..." for the watch view; empty before any
};

void reload_record_success(void);
void reload_record_failure(const std::string &message);

// A copy taken under the record's lock.
ReloadRecord reload_record_read(void);

// The report with the record's members added before its closing brace, as the admin endpoint's
// GET /status serves it; a report that does not end in '}' is returned as it is.
std::string reload_record_add_to_report(const std::string &report, const ReloadRecord &record);
