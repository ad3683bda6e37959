// The reload record behind one mutex, and its members in the admin endpoint's report.
#include "host/reload_record.h"

#include <time.h>

#include <mutex>

#include <nlohmann/json.hpp>

static std::mutex g_lock;
static ReloadRecord g_record;

void reload_record_success(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_record.reloads++;
    g_record.last = "reloaded";
}

void reload_record_failure(const std::string &message)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_record.failures++;
    g_record.last_failure_at = (int64_t)time(nullptr);
    g_record.last_failure = message;
    g_record.last = "failed: " + message;
}

ReloadRecord reload_record_read(void)
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_record;
}

std::string reload_record_add_to_report(const std::string &report, const ReloadRecord &record)
{
    const size_t end = report.find_last_of('}');
    if (end == std::string::npos || report.find_first_not_of(" \n", end + 1) != std::string::npos)
        return report;
    // The message quotes a path and the library's error, either of which may hold any text.
    const std::string message = nlohmann::json(record.last_failure).dump(-1, ' ', false,
                                                                         nlohmann::json::error_handler_t::replace);
    return report.substr(0, end) + ",\"reloads_total\":" + std::to_string(record.reloads) +
           ",\"reload_failures_total\":" + std::to_string(record.failures) +
           ",\"last_reload_failure_time\":" + std::to_string(record.last_failure_at) +
           ",\"last_reload_failure\":" + message + report.substr(end);
}
