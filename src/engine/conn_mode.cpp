// Which mode a new connection of the engine takes, and the modes' per-loop state at the loop's end.
#include "engine/conn_mode.h"

// Every mode, for what concerns them all.
static const ConnMode *const MODES[] = {&TUNNEL_MODE, &PERREQ_MODE};

const ConnMode *conn_mode_for(const Settings *settings)
{
    return settings->per_request != 0 ? &PERREQ_MODE : &TUNNEL_MODE;
}

void conn_modes_worker_end(Worker *worker)
{
    for (const ConnMode *mode : MODES)
        mode->worker_end(worker);
}
