// IPv4 and IPv6 socket addresses from and to their text, for the listeners, the accepted
// clients and the backend connections alike.
#pragma once

#include <stddef.h>
#include <sys/socket.h>

// Room for the longest address text, an IPv6 one with an IPv4 tail, and its NUL.
constexpr size_t ADDRESS_TEXT_SIZE = 46;

// One socket address of either family, as bind, connect and accept take it.
struct NetAddress {
    sockaddr_storage storage;
    socklen_t length;
};

// Fills out from an address text without brackets (dotted IPv4 or IPv6) and a port, of which
// the socket address takes the low 16 bits. False for a text that is neither family.
bool net_address_parse(const char *text, int port, NetAddress *out);

// The address text of a peer into text (ADDRESS_TEXT_SIZE bytes): dotted IPv4, or compact IPv6.
// An IPv4 client reaching an IPv6 socket shows as the dotted IPv4 form it would have over IPv4.
void net_address_text(const sockaddr_storage *address, char *text);
