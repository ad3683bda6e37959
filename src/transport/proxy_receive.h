// Receiving the PROXY header a balancer sends before the client's own bytes: who may send it,
// and reading it off the client socket without taking a byte beyond it, for the event engine
// (never waits) and for a connection thread (waits until a deadline).
#pragma once

#include <stddef.h>

#include "core/net_address.h"
#include "core/proxy_state.h"
#include "transport/deadline.h"
#include "transport/proxy_header.h"

enum ProxyIntake : int32_t {
    PROXY_INTAKE_DONE,           // the header is in; what it carries names the client
    PROXY_INTAKE_WAIT,           // the socket has nothing more for now
    PROXY_INTAKE_REFUSED,        // the connection is to be closed without a byte; counted
};

// The header's bytes taken off the socket so far.
struct ProxyReceive {
    unsigned char buf[PROXY_HEADER_MAX];
    size_t taken;
};

// Whether settings take the PROXY header from the socket's peer; a peer that may not is
// counted as refused.
bool proxy_peer_admitted(const Settings *settings, const sockaddr_storage *peer);

// Reads what has come of the header without waiting; on DONE the header's addresses, if it
// carries any, replace client's source, destination and text. The bytes behind the header stay
// in the socket for the TLS handshake or the head.
ProxyIntake proxy_receive_now(int fd, ProxyReceive *in, ClientAddress *client);

// The same for a blocking socket, waiting until deadline: true once the header is in; false
// when it is refused, the peer may not send it, or the deadline passed, each counted.
bool proxy_receive(int fd, Deadline deadline, const Settings *settings, ClientAddress *client);

// Counts a connection closed for its PROXY header (one that did not come in time too).
void proxy_refused_count(void);
