// One client session: counting, TLS handshake, the request path and the teardown.
#pragma once

#include "connection/client_stream.h"

// Thread entry; takes ownership of the AcceptedConnection record.
void *connection_handler(void *record);

// Head, route, backend and relay, in that order; returns when the session is over.
void handle_connection_inner(ClientStream *stream, const char *peer_ip);
