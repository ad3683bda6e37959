// The tunnel mode of a session: only the first request head is read, routed and rewritten; the
// rest of the connection is relayed as it comes.
#pragma once

#include "transport/client_stream.h"

// Serves the session on the stream; returns when it is over.
void tunnel_serve(ClientStream *stream, const char *peer_ip);
