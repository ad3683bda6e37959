// The tunnel mode of a session: only the first request head is read, routed and rewritten; the
// rest of the connection is relayed as it comes.
#pragma once

#include "core/proxy_state.h"
#include "transport/client_stream.h"

// Serves the session on the stream with the settings snapshot it was accepted with; returns
// when it is over. The raw relay keeps its backend whatever a reload does meanwhile.
void tunnel_serve(ClientStream *stream, const ClientAddress *client, Settings *settings);
