// One mutex around each call into the library.
#include "host/library_access.h"

#include <mutex>

#include "quorvel_proxy.h"

// Held only for the length of one library call. The proxy's own threads never take it, so a
// caller waiting here never holds up the proxy.
static std::mutex g_library_lock;

bool library_start(const std::string &config, std::string *error)
{
    std::lock_guard<std::mutex> hold(g_library_lock);
    if (proxy_start(config.c_str()) == 0)
        return true;
    *error = proxy_last_error();
    return false;
}

bool library_reload(const std::string &config, std::string *error)
{
    std::lock_guard<std::mutex> hold(g_library_lock);
    if (proxy_reload(config.c_str()) == 0)
        return true;
    *error = proxy_last_error();
    return false;
}

void library_stop(void)
{
    std::lock_guard<std::mutex> hold(g_library_lock);
    proxy_stop();
}

std::string library_report(void)
{
    std::lock_guard<std::mutex> hold(g_library_lock);
    return proxy_runtime_status();
}
