// Reading the proxy's status report, and the fixed answers the tests compare against.
#pragma once

#include <stddef.h>

#include <string>

// The value of "key":NUMBER in the status report text (first occurrence after from), or -1.
long status_number(const std::string &report, const std::string &key, size_t from = 0);

// Polls the status report until "key" reads want; false after timeout_ms.
bool wait_status_number(const std::string &key, long want, int timeout_ms);

// The value of "key":NUMBER in route object number index (from 0) of the status report, or -1.
long route_status_number(const std::string &report, int index, const std::string &key);

// The current status report as a string.
std::string status_report(void);

// The proxy's own short answer with this status line ("400 Bad Request") and body: the form of
// every refusal of the per-request mode and of the time limits.
std::string answer_text(const std::string &status, const std::string &body);

// The proxy's answer when no route matches the request.
constexpr char NO_ROUTE_RESPONSE[] =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
    "no matching route\r\n";

// The proxy's answer to a client beyond max_connections (plain HTTP).
constexpr char TOO_MANY_RESPONSE[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
    "too many connections\n";

// The proxy's answer when the route's backend cannot be reached.
constexpr char BACKEND_FAILED_RESPONSE[] =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
    "backend connection failed\n";
