// proxy_reload: a new settings snapshot from a configuration text, checked whole before it
// replaces the running one.
#include "quorvel_proxy.h"

#include <string.h>
#include <unistd.h>

#include "config/config_load.h"
#include "engine/engine.h"
#include "transport/access_log.h"
#include "transport/backend_pool.h"
#include "transport/health_check.h"
#include "transport/settings_snapshot.h"
#include "core/proxy_state.h"

// The reload's own message: the report's last_error stays the start's, so that a failed reload
// leaves the report as it was.
static char g_reload_err[ERROR_BUF_SIZE];

// The name of the first key whose change would need new listening sockets, or nullptr.
static const char *fixed_key_changed(const ListenSettings *running, const ListenSettings *next)
{
    if (next->listen_port != running->listen_port)
        return "listen_port";
    // Without TLS no redirect port is opened, whatever the text says.
    int32_t running_redirect = running->tls_enabled ? running->redirect_port : 0;
    int32_t next_redirect = next->tls_enabled ? next->redirect_port : 0;
    if (next->tls_enabled != running->tls_enabled)
        return "tls_cert";
    if (next_redirect != running_redirect)
        return "http_redirect_port";
    if (next->listen_backlog != running->listen_backlog)
        return "listen_backlog";
    if (strcmp(next->workers, running->workers) != 0)
        return "workers";
    if (strcmp(next->listen_address, running->listen_address) != 0)
        return "listen_address";
    return nullptr;
}

// Everything that can fail, on a snapshot nobody else sees yet; false with the message set.
// With an access log, *log_fd is its file opened anew (which a rotation needs), else -1.
static bool reload_prepare(const char *config_json, Settings *next, const Settings *running, int *log_fd)
{
    char cert_path[CONFIG_PATH_SIZE];
    char key_path[CONFIG_PATH_SIZE];
    *log_fd = -1;
    if (config_load(config_json, next, cert_path, key_path) != 0)
        return false;
    const char *changed = fixed_key_changed(&running->listen, &next->listen);
    if (changed != nullptr) {
        set_error("reload cannot change %s", changed);
        return false;
    }
    if (next->access_log) {
        *log_fd = access_log_file_open(next->access_log_path);
        if (*log_fd == -1)
            return false;
    }
    if (settings_prepare(next, running, cert_path, key_path) && backend_pool_expiry_start(next) &&
        health_check_start(next))
        return true;
    if (*log_fd != -1)
        close(*log_fd);
    return false;
}

extern "C" int proxy_reload(const char *config_json)
{
    error_target_set(g_reload_err);
    g_last_error = g_reload_err;
    g_reload_err[0] = '\0';
    int result = -1;
    if (!atomic_load_i32(&g.running)) {
        set_error("not running");
    } else if (config_json == nullptr) {
        set_error("config_json is NULL");
    } else {
        Settings *running = (Settings *)atomic_load_ptr(&g.settings);
        Settings *next = settings_new();
        int log_fd = -1;
        // The writer takes the new file before sessions take the snapshot that logs into it;
        // without the key it closes the file.
        if (next != nullptr && reload_prepare(config_json, next, running, &log_fd) && access_log_switch(log_fd)) {
            backend_pool_carry(running, next);
            settings_publish(next);
            engine_settings_published();
            health_check_follow();
            result = 0;
        } else if (next != nullptr) {
            settings_release(next);
        }
    }
    error_target_set(g_err);
    return result;
}
