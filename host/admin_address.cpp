// Parsing of the admin address: an optional dotted IPv4 host before the last colon, then a
// decimal port of at most five digits.
#include "host/admin_address.h"

#include <arpa/inet.h>

static bool parse_port(const std::string &text, int *port)
{
    if (text.empty() || text.size() > 5)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535)
        return false;
    *port = value;
    return true;
}

bool admin_address_parse(const std::string &text, AdminAddress *out, std::string *reason)
{
    const size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? ADMIN_DEFAULT_HOST : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    struct in_addr address;
    // inet_pton accepts only the four-part dotted form, so names and IPv6 texts fail here.
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        *reason = "'" + host + "' is not an IPv4 address (expected IPV4:PORT or PORT)";
        return false;
    }
    if (!parse_port(port, &out->port)) {
        *reason = "'" + port + "' is not a port number from 0 to 65535";
        return false;
    }
    inet_ntop(AF_INET, &address, out->host, sizeof out->host);
    out->loopback = (ntohl(address.s_addr) >> 24) == 127;
    return true;
}
