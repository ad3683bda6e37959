// Conversions between socket addresses of both families and their text.
#include "core/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>

static_assert(ADDRESS_TEXT_SIZE == INET6_ADDRSTRLEN, "an IPv6 text fits");

bool net_address_parse(const char *text, int port, NetAddress *out)
{
    memset(out, 0, sizeof *out);
    sockaddr_in *v4 = (sockaddr_in *)&out->storage;
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)port);
        out->length = sizeof *v4;
        return true;
    }
    sockaddr_in6 *v6 = (sockaddr_in6 *)&out->storage;
    if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)port);
        out->length = sizeof *v6;
        return true;
    }
    memset(out, 0, sizeof *out);
    return false;
}

void net_address_text(const sockaddr_storage *address, char *text)
{
    text[0] = '\0';
    if (address->ss_family == AF_INET) {
        (void)inet_ntop(AF_INET, &((const sockaddr_in *)address)->sin_addr, text, ADDRESS_TEXT_SIZE);
        return;
    }
    if (address->ss_family != AF_INET6)
        return;
    const in6_addr *v6 = &((const sockaddr_in6 *)address)->sin6_addr;
    // ::ffff:a.b.c.d: its last four bytes are the IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(v6))
        (void)inet_ntop(AF_INET, &v6->s6_addr[12], text, ADDRESS_TEXT_SIZE);
    else
        (void)inet_ntop(AF_INET6, v6, text, ADDRESS_TEXT_SIZE);
}
