// The PROXY protocol header: parsing what a balancer sends, writing what a backend is sent.
#include "transport/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

static const unsigned char V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
static const char V1_PREFIX[] = "PROXY ";
constexpr size_t V1_PREFIX_LENGTH = sizeof V1_PREFIX - 1;
// Address blocks of version 2: two IPv4 addresses and ports, two IPv6 ones, two socket paths.
constexpr size_t V2_INET_BLOCK = 12;
constexpr size_t V2_INET6_BLOCK = 36;
constexpr size_t V2_UNIX_BLOCK = 216;
constexpr unsigned char V2_VERSION = 0x20;
constexpr unsigned char V2_LOCAL = 0x00;
constexpr unsigned char V2_PROXY = 0x01;
constexpr unsigned char V2_FAMILY_UNSPEC = 0x0;
constexpr unsigned char V2_FAMILY_INET = 0x1;
constexpr unsigned char V2_FAMILY_INET6 = 0x2;
constexpr unsigned char V2_FAMILY_UNIX = 0x3;
constexpr unsigned char V2_STREAM = 0x1;
// One TLV: its type and a two-byte length before the value.
constexpr size_t V2_TLV_HEAD = 3;
// The longest field of a version 1 line: an IPv6 address.
constexpr size_t V1_FIELD_SIZE = 46;

// Whether the bytes so far agree with the first bytes of want.
static bool begins_like(const unsigned char *buf, size_t length, const void *want, size_t want_length)
{
    size_t n = length < want_length ? length : want_length;
    return memcmp(buf, want, n) == 0;
}

// ---- version 1: "PROXY TCP4|TCP6 source destination sport dport\r\n" or "PROXY UNKNOWN...\r\n" ----

// A port: 1 to 5 digits without a leading zero (but "0"), at most 65535.
static bool v1_port(const char *text, uint16_t *port)
{
    size_t length = strlen(text);
    if (length == 0 || length > 5 || (length > 1 && text[0] == '0'))
        return false;
    unsigned value = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (unsigned)(text[i] - '0');
    }
    if (value > 65535)
        return false;
    *port = (uint16_t)value;
    return true;
}

static bool v1_address(int family, const char *address, const char *port_text, sockaddr_storage *out)
{
    uint16_t port = 0;
    if (!v1_port(port_text, &port))
        return false;
    memset(out, 0, sizeof *out);
    if (family == AF_INET) {
        sockaddr_in *v4 = (sockaddr_in *)out;
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return inet_pton(AF_INET, address, &v4->sin_addr) == 1;
    }
    sockaddr_in6 *v6 = (sockaddr_in6 *)out;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return inet_pton(AF_INET6, address, &v6->sin6_addr) == 1;
}

// Splits the line (without its CRLF) at single spaces into exactly count fields.
static bool v1_fields(const char *line, size_t length, char fields[][V1_FIELD_SIZE], int count)
{
    int field = 0;
    size_t used = 0;
    for (size_t i = 0; i <= length; i++) {
        if (i == length || line[i] == ' ') {
            if (used == 0 || field >= count)
                return false;
            fields[field][used] = '\0';
            field++;
            used = 0;
            continue;
        }
        if (field >= count || used + 1 >= V1_FIELD_SIZE)
            return false;
        fields[field][used++] = line[i];
    }
    return field == count;
}

// The line between "PROXY " and its CRLF.
static bool v1_line(const char *line, size_t length, ProxyOrigin *origin)
{
    // UNKNOWN may be followed by anything up to the CRLF, which the receiver ignores.
    if (length >= 7 && memcmp(line, "UNKNOWN", 7) == 0 && (length == 7 || line[7] == ' ')) {
        origin->has_addresses = false;
        return true;
    }
    char fields[5][V1_FIELD_SIZE];
    if (!v1_fields(line, length, fields, 5))
        return false;
    int family = strcmp(fields[0], "TCP4") == 0 ? AF_INET : strcmp(fields[0], "TCP6") == 0 ? AF_INET6 : -1;
    if (family == -1)
        return false;
    origin->has_addresses = true;
    return v1_address(family, fields[1], fields[3], &origin->source) &&
           v1_address(family, fields[2], fields[4], &origin->destination);
}

static ProxyParse v1_parse(const unsigned char *buf, size_t length, size_t *header_length, ProxyOrigin *origin)
{
    size_t limit = length < PROXY_V1_MAX ? length : PROXY_V1_MAX;
    for (size_t i = V1_PREFIX_LENGTH; i < limit; i++) {
        if (buf[i] == '\n')
            return PROXY_PARSE_BAD;
        if (buf[i] != '\r')
            continue;
        if (i + 1 == length)
            return PROXY_PARSE_MORE;
        if (i + 1 >= PROXY_V1_MAX || buf[i + 1] != '\n')
            return PROXY_PARSE_BAD;
        ProxyOrigin parsed;
        if (!v1_line((const char *)buf + V1_PREFIX_LENGTH, i - V1_PREFIX_LENGTH, &parsed))
            return PROXY_PARSE_BAD;
        *origin = parsed;
        *header_length = i + 2;
        return PROXY_PARSE_DONE;
    }
    return length >= PROXY_V1_MAX ? PROXY_PARSE_BAD : PROXY_PARSE_MORE;
}

// ---- version 2: signature, version and command, family and transport, length, addresses, TLVs ----

// The TLVs after the address block fill what is left exactly.
static bool v2_tlvs_whole(const unsigned char *tlv, size_t length)
{
    while (length > 0) {
        if (length < V2_TLV_HEAD)
            return false;
        size_t value_length = ((size_t)tlv[1] << 8) | tlv[2];
        if (value_length > length - V2_TLV_HEAD)
            return false;
        tlv += V2_TLV_HEAD + value_length;
        length -= V2_TLV_HEAD + value_length;
    }
    return true;
}

static void v2_inet(const unsigned char *block, ProxyOrigin *origin)
{
    sockaddr_in *source = (sockaddr_in *)&origin->source;
    sockaddr_in *destination = (sockaddr_in *)&origin->destination;
    memset(&origin->source, 0, sizeof origin->source);
    memset(&origin->destination, 0, sizeof origin->destination);
    source->sin_family = AF_INET;
    destination->sin_family = AF_INET;
    memcpy(&source->sin_addr, block, 4);
    memcpy(&destination->sin_addr, block + 4, 4);
    memcpy(&source->sin_port, block + 8, 2);
    memcpy(&destination->sin_port, block + 10, 2);
}

static void v2_inet6(const unsigned char *block, ProxyOrigin *origin)
{
    sockaddr_in6 *source = (sockaddr_in6 *)&origin->source;
    sockaddr_in6 *destination = (sockaddr_in6 *)&origin->destination;
    memset(&origin->source, 0, sizeof origin->source);
    memset(&origin->destination, 0, sizeof origin->destination);
    source->sin6_family = AF_INET6;
    destination->sin6_family = AF_INET6;
    memcpy(&source->sin6_addr, block, 16);
    memcpy(&destination->sin6_addr, block + 16, 16);
    memcpy(&source->sin6_port, block + 32, 2);
    memcpy(&destination->sin6_port, block + 34, 2);
}

// The address block of a PROXY command for its family and transport byte: false for what the
// proxy refuses (a datagram transport, values the protocol does not define). *addressed is
// false where the socket's own ends stand (UNSPEC, UNIX).
static bool v2_block(unsigned char family_byte, size_t *block, bool *addressed)
{
    unsigned char family = family_byte >> 4;
    unsigned char transport = family_byte & 0x0F;
    *addressed = false;
    *block = 0;
    if (family == V2_FAMILY_UNSPEC)
        return transport == 0;
    if (transport != V2_STREAM)
        return false;
    switch (family) {
    case V2_FAMILY_INET:
        *block = V2_INET_BLOCK;
        *addressed = true;
        return true;
    case V2_FAMILY_INET6:
        *block = V2_INET6_BLOCK;
        *addressed = true;
        return true;
    case V2_FAMILY_UNIX:
        *block = V2_UNIX_BLOCK;
        return true;
    default:
        return false;
    }
}

static ProxyParse v2_parse(const unsigned char *buf, size_t length, size_t *header_length, ProxyOrigin *origin)
{
    unsigned char version_command = buf[12];
    unsigned char command = version_command & 0x0F;
    if ((version_command & 0xF0) != V2_VERSION || (command != V2_LOCAL && command != V2_PROXY))
        return PROXY_PARSE_BAD;
    if (length < PROXY_V2_FIXED)
        return PROXY_PARSE_MORE;
    bool local = command == V2_LOCAL;
    size_t body = ((size_t)buf[14] << 8) | buf[15];
    size_t block = 0;
    bool addressed = false;
    // LOCAL says nothing that the proxy uses, whatever its family and body hold.
    if (!local && !v2_block(buf[13], &block, &addressed))
        return PROXY_PARSE_BAD;
    if (PROXY_V2_FIXED + body > PROXY_HEADER_MAX || body < block)
        return PROXY_PARSE_BAD;
    if (length < PROXY_V2_FIXED + body)
        return PROXY_PARSE_MORE;
    const unsigned char *addresses = buf + PROXY_V2_FIXED;
    if (!local && !v2_tlvs_whole(addresses + block, body - block))
        return PROXY_PARSE_BAD;
    origin->has_addresses = addressed;
    if (addressed && block == V2_INET_BLOCK)
        v2_inet(addresses, origin);
    else if (addressed)
        v2_inet6(addresses, origin);
    *header_length = PROXY_V2_FIXED + body;
    return PROXY_PARSE_DONE;
}

ProxyParse proxy_header_parse(const unsigned char *buf, size_t length, size_t *header_length, ProxyOrigin *origin)
{
    if (length == 0)
        return PROXY_PARSE_MORE;
    if (buf[0] == V1_PREFIX[0]) {
        if (!begins_like(buf, length, V1_PREFIX, V1_PREFIX_LENGTH))
            return PROXY_PARSE_BAD;
        return length <= V1_PREFIX_LENGTH ? PROXY_PARSE_MORE : v1_parse(buf, length, header_length, origin);
    }
    if (!begins_like(buf, length, V2_SIGNATURE, sizeof V2_SIGNATURE))
        return PROXY_PARSE_BAD;
    return length <= sizeof V2_SIGNATURE ? PROXY_PARSE_MORE : v2_parse(buf, length, header_length, origin);
}

// ---- writing ----

// An IPv4 client that reached an IPv6 socket as ::ffff:a.b.c.d, written as the IPv4 address.
static sockaddr_storage unmapped(const sockaddr_storage *address)
{
    sockaddr_storage out = *address;
    const sockaddr_in6 *v6 = (const sockaddr_in6 *)address;
    if (address->ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
        return out;
    memset(&out, 0, sizeof out);
    sockaddr_in *v4 = (sockaddr_in *)&out;
    v4->sin_family = AF_INET;
    v4->sin_port = v6->sin6_port;
    memcpy(&v4->sin_addr, &v6->sin6_addr.s6_addr[12], 4);
    return out;
}

static size_t write_v1(int family, const sockaddr_storage *source, const sockaddr_storage *destination,
                       unsigned char *out)
{
    if (family != AF_INET && family != AF_INET6)
        return (size_t)snprintf((char *)out, PROXY_HEADER_OUT_SIZE, "PROXY UNKNOWN\r\n");
    char from[V1_FIELD_SIZE];
    char to[V1_FIELD_SIZE];
    unsigned from_port;
    unsigned to_port;
    if (family == AF_INET) {
        const sockaddr_in *s = (const sockaddr_in *)source;
        const sockaddr_in *d = (const sockaddr_in *)destination;
        inet_ntop(AF_INET, &s->sin_addr, from, sizeof from);
        inet_ntop(AF_INET, &d->sin_addr, to, sizeof to);
        from_port = ntohs(s->sin_port);
        to_port = ntohs(d->sin_port);
    } else {
        const sockaddr_in6 *s = (const sockaddr_in6 *)source;
        const sockaddr_in6 *d = (const sockaddr_in6 *)destination;
        inet_ntop(AF_INET6, &s->sin6_addr, from, sizeof from);
        inet_ntop(AF_INET6, &d->sin6_addr, to, sizeof to);
        from_port = ntohs(s->sin6_port);
        to_port = ntohs(d->sin6_port);
    }
    int length = snprintf((char *)out, PROXY_HEADER_OUT_SIZE, "PROXY %s %s %s %u %u\r\n",
                          family == AF_INET ? "TCP4" : "TCP6", from, to, from_port, to_port);
    return length > 0 && (size_t)length < PROXY_HEADER_OUT_SIZE ? (size_t)length : 0;
}

static size_t write_v2(int family, const sockaddr_storage *source, const sockaddr_storage *destination,
                       unsigned char *out)
{
    memcpy(out, V2_SIGNATURE, sizeof V2_SIGNATURE);
    unsigned char *block = out + PROXY_V2_FIXED;
    size_t body = 0;
    if (family == AF_INET) {
        const sockaddr_in *s = (const sockaddr_in *)source;
        const sockaddr_in *d = (const sockaddr_in *)destination;
        memcpy(block, &s->sin_addr, 4);
        memcpy(block + 4, &d->sin_addr, 4);
        memcpy(block + 8, &s->sin_port, 2);
        memcpy(block + 10, &d->sin_port, 2);
        body = V2_INET_BLOCK;
    } else if (family == AF_INET6) {
        const sockaddr_in6 *s = (const sockaddr_in6 *)source;
        const sockaddr_in6 *d = (const sockaddr_in6 *)destination;
        memcpy(block, &s->sin6_addr, 16);
        memcpy(block + 16, &d->sin6_addr, 16);
        memcpy(block + 32, &s->sin6_port, 2);
        memcpy(block + 34, &d->sin6_port, 2);
        body = V2_INET6_BLOCK;
    }
    bool proxied = body > 0;
    out[12] = (unsigned char)(V2_VERSION | (proxied ? V2_PROXY : V2_LOCAL));
    out[13] = (unsigned char)(proxied ? ((family == AF_INET ? V2_FAMILY_INET : V2_FAMILY_INET6) << 4) | V2_STREAM : 0);
    out[14] = 0;
    out[15] = (unsigned char)body;
    return PROXY_V2_FIXED + body;
}

size_t proxy_header_write(int32_t version, const sockaddr_storage *source, const sockaddr_storage *destination,
                          unsigned char *out)
{
    int family = AF_UNSPEC;
    sockaddr_storage from;
    sockaddr_storage to;
    memset(&from, 0, sizeof from);
    memset(&to, 0, sizeof to);
    if (source != nullptr && destination != nullptr) {
        // Both ends IPv4 (one of them perhaps seen through an IPv6 socket) go out as IPv4; an
        // IPv6 end with a mapped one beside it keeps both in IPv6.
        from = unmapped(source);
        to = unmapped(destination);
        if (from.ss_family != to.ss_family) {
            from = *source;
            to = *destination;
        }
        if (from.ss_family == to.ss_family)
            family = from.ss_family;
    }
    if (version == PROXY_SEND_V1)
        return write_v1(family, &from, &to, out);
    return write_v2(family, &from, &to, out);
}
