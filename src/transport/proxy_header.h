// The PROXY protocol header (versions 1 and 2) that a layer-4 balancer puts before a client's
// bytes: a strict parser over a buffer, and the writer of the header the proxy sends a backend.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// A version 1 line, its CRLF included, is at most this long.
constexpr size_t PROXY_V1_MAX = 107;
// The fixed part of a version 2 header: signature, version and command, family, length.
constexpr size_t PROXY_V2_FIXED = 16;
// The longest header the proxy takes, TLVs included; a longer one is refused. The balancers'
// own headers (addresses and a few TLVs) stay far below it.
constexpr size_t PROXY_HEADER_MAX = 1024;
// Room for the longest header the proxy writes: a version 1 line or a version 2 IPv6 header.
constexpr size_t PROXY_HEADER_OUT_SIZE = PROXY_V1_MAX;

enum ProxyParse : int32_t {
    PROXY_PARSE_MORE,            // a valid beginning: more bytes are needed
    PROXY_PARSE_DONE,            // a whole header; its length and what it carries are out
    PROXY_PARSE_BAD,             // not a header, or one the proxy refuses
};

// What a header says of the connection. has_addresses is false for LOCAL (version 2), UNKNOWN
// (version 1) and the families other than IPv4 and IPv6: the socket's own ends stand then.
struct ProxyOrigin {
    bool has_addresses;
    sockaddr_storage source;     // the client's address and port
    sockaddr_storage destination;// the address and port the client connected to
};

// Reads the header at the start of buf[0, length). DONE sets *header_length (the bytes it
// takes, at most PROXY_HEADER_MAX) and *origin; MORE and BAD leave them alone. BAD is answered
// as soon as the bytes so far cannot begin a header the proxy takes.
ProxyParse proxy_header_parse(const unsigned char *buf, size_t length, size_t *header_length, ProxyOrigin *origin);

// The versions a target may be sent.
enum ProxySend : int32_t { PROXY_SEND_NONE = 0, PROXY_SEND_V1 = 1, PROXY_SEND_V2 = 2 };

// Writes the header of version (PROXY_SEND_V1 or _V2) for a connection from source to
// destination into out (PROXY_HEADER_OUT_SIZE bytes); a null source writes LOCAL (v2) or
// UNKNOWN (v1), as do ends of different or other families. Returns its length.
size_t proxy_header_write(int32_t version, const sockaddr_storage *source, const sockaddr_storage *destination,
                          unsigned char *out);
