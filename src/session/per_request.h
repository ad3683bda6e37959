// The per-request path of a session: every request on the connection is parsed, routed and
// rewritten, and its response framed, before the next one is read.
#pragma once

#include "core/proxy_state.h"
#include "transport/client_stream.h"

// Serves requests on the stream until the client or the proxy ends the connection, each with
// the settings snapshot current at its start (settings, held by the caller, is the first).
void per_request_serve(ClientStream *stream, const ClientAddress *client, Settings *settings);
