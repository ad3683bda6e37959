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

int32_t net_address_port(const sockaddr_storage *address)
{
    if (address->ss_family == AF_INET)
        return ntohs(((const sockaddr_in *)address)->sin_port);
    if (address->ss_family == AF_INET6)
        return ntohs(((const sockaddr_in6 *)address)->sin6_port);
    return 0;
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

bool net_block_parse(const char *text, AddressBlock *out)
{
    memset(out, 0, sizeof *out);
    char address[ADDRESS_TEXT_SIZE];
    const char *slash = strchr(text, '/');
    size_t length = slash != nullptr ? (size_t)(slash - text) : strlen(text);
    if (length >= sizeof address)
        return false;
    memcpy(address, text, length);
    address[length] = '\0';
    if (inet_pton(AF_INET, address, out->bytes) == 1)
        out->family = AF_INET;
    else if (inet_pton(AF_INET6, address, out->bytes) == 1)
        out->family = AF_INET6;
    else
        return false;
    int bits = out->family == AF_INET ? 32 : 128;
    out->prefix = bits;
    if (slash == nullptr)
        return true;
    const char *digits = slash + 1;
    size_t count = strlen(digits);
    if (count == 0 || count > 3 || (count > 1 && digits[0] == '0'))
        return false;
    int prefix = 0;
    for (size_t i = 0; i < count; i++) {
        if (digits[i] < '0' || digits[i] > '9')
            return false;
        prefix = prefix * 10 + (digits[i] - '0');
    }
    if (prefix > bits)
        return false;
    out->prefix = prefix;
    return true;
}

bool net_block_contains(const AddressBlock *block, const sockaddr_storage *address)
{
    const unsigned char *bytes = nullptr;
    if (address->ss_family == AF_INET && block->family == AF_INET) {
        bytes = (const unsigned char *)&((const sockaddr_in *)address)->sin_addr;
    } else if (address->ss_family == AF_INET6) {
        const in6_addr *v6 = &((const sockaddr_in6 *)address)->sin6_addr;
        if (block->family == AF_INET && IN6_IS_ADDR_V4MAPPED(v6))
            bytes = &v6->s6_addr[12];
        else if (block->family == AF_INET6)
            bytes = v6->s6_addr;
    }
    if (bytes == nullptr)
        return false;
    int whole = block->prefix / 8;
    if (memcmp(bytes, block->bytes, (size_t)whole) != 0)
        return false;
    int rest = block->prefix % 8;
    if (rest == 0)
        return true;
    unsigned char mask = (unsigned char)(0xFF << (8 - rest));
    return (bytes[whole] & mask) == (block->bytes[whole] & mask);
}

void client_address_init(ClientAddress *client, int fd, const sockaddr_storage *peer)
{
    client->source = *peer;
    net_address_text(peer, client->text);
    socklen_t length = sizeof client->destination;
    if (getsockname(fd, (sockaddr *)&client->destination, &length) != 0)
        memset(&client->destination, 0, sizeof client->destination);
}
