// The modes a connection of the engine may take, and the choice among them at the accept.
#pragma once

#include "engine/worker.h"
#include "core/proxy_state.h"

// The first head, one backend connect, then the raw relay (engine/tunnel_flow.cpp).
extern const ConnMode TUNNEL_MODE;
// Every request routed and tried on its own (engine/perreq_flow.cpp).
extern const ConnMode PERREQ_MODE;
// The per-request mode, or HTTP/2 for a client that chooses it (engine/h2_flow.cpp).
extern const ConnMode H2_MODE;

// The mode the accept's snapshot asks for.
const ConnMode *conn_mode_for(const Settings *settings);

// The loop ends: what each mode keeps for it is freed.
void conn_modes_worker_end(Worker *worker);
