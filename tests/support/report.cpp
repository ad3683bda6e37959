// Numbers out of the status report, read the way a host would, and the form of the fixed answers.
#include "support/report.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "quorvel_proxy.h"

// Finds numbers in the status report by plain text search, without parsing the JSON. The quotes
// and colon around the key keep it from matching the tail of a longer name. The polling function
// repeats that search on a fresh report each time, while the per-route one first cuts out a single
// route's text and searches only there.
long status_number(const std::string &report, const std::string &key, size_t from)
{
    std::string needle = "\"" + key + "\":";
    size_t at = report.find(needle, from);
    if (at == std::string::npos)
        return -1;
    return strtol(report.c_str() + at + needle.size(), nullptr, 10);
}

bool wait_status_number(const std::string &key, long want, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        if (status_number(proxy_runtime_status(), key) == want)
            return true;
        usleep(5000);
    }
    return false;
}

long route_status_number(const std::string &report, int index, const std::string &key)
{
    size_t at = report.find("\"routes\":[");
    for (int i = 0; at != std::string::npos && i <= index; i++)
        at = report.find("{\"host\":", at + 1);
    if (at == std::string::npos)
        return -1;
    // The cut ends at the object's first closing brace, so a key is found only if it stands before
    // any nested object ends.
    size_t end = report.find('}', at);
    long value = status_number(report.substr(at, end - at), key);
    return value;
}

std::string status_report(void)
{
    return proxy_runtime_status();
}

std::string answer_text(const std::string &status, const std::string &body)
{
    // The length is the body's size in bytes: "no matching route\r\n" gives 19.
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}
