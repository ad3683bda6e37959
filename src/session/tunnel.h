// The tunnel mode of a session: only the first request head is read, routed and rewritten; the
// rest of the connection is relayed as it comes.
#pragma once

#include "core/proxy_state.h"
#include "http/request_head.h"
#include "transport/backend_choice.h"
#include "session/request_log.h"
#include "transport/client_stream.h"

// Serves the session on the stream with the settings snapshot it was accepted with; returns
// when it is over. The raw relay keeps its backend whatever a reload does meanwhile.
void tunnel_serve(ClientStream *stream, const ClientAddress *client, Settings *settings);

// The tunnel's steps that both engines take, in this order.
//
// How a complete first head goes on.
enum TunnelRoute {
    TUNNEL_ROUTED,               // *route takes it, its tries begun: the connects follow
    TUNNEL_BROKEN,               // the head does not parse: the connection ends
    TUNNEL_NO_ROUTE,             // no route takes it: the 404 ends the connection
};
// With log (nullptr: the settings have no access log), the head's facts and the route go to it.
TunnelRoute tunnel_route(Settings *settings, RequestHead *head, Route **route, TargetTries *tries, RequestLog *log);

// The backend has connected: the target's hit. Whether the target works shows in the relay:
// the backend's first byte, or its close before one (relay_run's RelayTarget on the threads,
// the mode's backend_answered and its close on the engine).
void tunnel_connected(Route *route, int32_t target_index);
