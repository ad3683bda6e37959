// The three exported queries that only read the state record.
#include "quorvel_proxy.h"

#include "core/proxy_state.h"

static const char PROXY_VERSION[] = "1.0.0";

extern "C" int proxy_status(void)
{
    return atomic_load_i32(&g.running) != 0 ? 1 : 0;
}

extern "C" const char *proxy_version(void)
{
    return PROXY_VERSION;
}

extern "C" const char *proxy_last_error(void)
{
    return g_last_error;
}
