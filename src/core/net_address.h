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

// The port of a peer's address; 0 for a family that has none.
int32_t net_address_port(const sockaddr_storage *address);
// Who a session serves: the client's address and port and the address and port it reached,
// from the socket or, behind a balancer, from the PROXY header it sent; text is the client's
// address as X-Forwarded-For, the client_ip balance and everything else that names it read it.
struct ClientAddress {
    char text[ADDRESS_TEXT_SIZE];
    sockaddr_storage source;
    sockaddr_storage destination;
};

// A block of addresses of one family: an address and how many leading bits must match.
struct AddressBlock {
    int family;                  // AF_INET or AF_INET6
    unsigned char bytes[16];     // the first 4 of them for IPv4
    int prefix;                  // 0 to 32 or 0 to 128
};

// Fills out from "address" or "address/prefix" (either family, prefix in plain digits within
// the family's bits). False for any other text.
bool net_block_parse(const char *text, AddressBlock *out);

// Whether address (an IPv4 client reaching an IPv6 socket counting as its IPv4 address) is
// inside block.
bool net_block_contains(const AddressBlock *block, const sockaddr_storage *address);

// The client of an accepted socket fd whose peer is peer: its text, and the local end it reached.
void client_address_init(ClientAddress *client, int fd, const sockaddr_storage *peer);
