// The admin endpoint's address as given on the command line: "PORT" or "IPV4:PORT".
#pragma once

#include <netinet/in.h>

#include <string>

// Used when the address names only a port.
constexpr const char *ADMIN_DEFAULT_HOST = "127.0.0.1";

struct AdminAddress {
    char host[INET_ADDRSTRLEN]; // dotted IPv4 text
    int port;                   // 0 asks the system for a free port
    bool loopback;              // inside 127.0.0.0/8
};

// Parses text into out; on failure returns false with a short lower-case reason.
bool admin_address_parse(const std::string &text, AdminAddress *out, std::string *reason);
