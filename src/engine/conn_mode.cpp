// Which mode a new connection of the engine takes, and the modes' per-loop state at the loop's end.
#include "engine/conn_mode.h"

// Every mode, for what concerns them all.
static const ConnMode *const MODES[] = {&TUNNEL_MODE, &PERREQ_MODE, &H2_MODE};

const ConnMode *conn_mode_for(const Settings *settings)
{
    if (settings->per_request == 0)
        return &TUNNEL_MODE;
    return settings->http2.enabled != 0 ? &H2_MODE : &PERREQ_MODE;
}

void conn_modes_worker_end(Worker *worker)
{
    for (const ConnMode *mode : MODES)
        mode->worker_end(worker);
}
