// The connection thread's job: one client session from its TLS handshake through its mode to the
// teardown. The accept thread counts the connection before the hand-off; the job's last act
// takes it off the active count.
#pragma once

#include <stddef.h>

#include "core/net_address.h"
#include "core/proxy_state.h"
#include "transport/session_registry.h"

// The client's address text, IPv6 included.
constexpr size_t PEER_IP_SIZE = ADDRESS_TEXT_SIZE;

// Carries one accepted client from the accept thread to its connection thread, which owns and
// frees it.
struct AcceptedConnection {
    int fd;
    ClientAddress client;        // the socket's peer, or the one a PROXY header names
    long long accepted_ms;       // monotonic_ms at accept, where the header time limit starts
    Settings *settings;          // the snapshot current at the accept, held until the end
    SessionEntry session;
};

// Thread entry; takes ownership of the AcceptedConnection record.
void *connection_handler(void *record);
