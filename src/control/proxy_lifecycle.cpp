// proxy_start and proxy_stop: building the run from the configuration and taking it down.
#include "quorvel_proxy.h"

#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/config_load.h"
#include "transport/access_log.h"
#include "transport/backend_pool.h"
#include "transport/health_check.h"
#include "transport/thread_pool.h"
#include "transport/session_registry.h"
#include "transport/settings_snapshot.h"
#include "transport/tls_context.h"
#include "core/bounded_copy.h"
#include "core/proxy_state.h"
#include "engine/engine.h"
#include "listen/listener.h"

constexpr int DRAIN_ROUNDS = 100;
constexpr useconds_t DRAIN_PAUSE_US = 50000;
constexpr useconds_t SWEEP_PAUSE_US = 1000;

static void close_listener(AtomicI32 *field)
{
    int fd = atomic_load_i32(field);
    if (fd != -1)
        close(fd);
    atomic_store_i32(field, -1);
}

// Every failure after the reset ends here, which releases what the start has built so far: the
// listening sockets that are open, the pools and the TLS context of the snapshot, and the random
// source. No thread of the run exists yet but the pools' expiry thread and the health-check
// thread, which this ends. The snapshot stays for the report.
static int start_unwind(void)
{
    close_listener(&g.listen_fd);
    close_listener(&g.redirect_fd);
    health_check_stop();
    backend_pool_stop();
    access_log_stop();
    settings_end_run();
    tls_random_stop();
    return -1;
}

// What the listening threads and the report read for the whole run, copied from the snapshot
// also when the start fails, so that the report shows what was read.
static void copy_listen_settings(const ListenSettings *listen)
{
    g.tls_enabled = listen->tls_enabled;
    g.listen_port = listen->listen_port;
    g.redirect_port = listen->redirect_port;
    g.listen_backlog = listen->listen_backlog;
    g.workers = listen->worker_count;
    copy_bounded(g.listen_address, sizeof g.listen_address, listen->listen_address, strlen(listen->listen_address));
}

extern "C" int proxy_start(const char *config_json)
{
    error_target_set(g_err);
    g_last_error = g_err;
    g_err[0] = '\0';
    if (atomic_load_i32(&g.running)) {
        set_error("already running");
        return -1;
    }
    if (config_json == nullptr) {
        set_error("config_json is NULL");
        return -1;
    }
    proxy_state_reset();
    Settings *settings = settings_new();
    if (settings == nullptr)
        return -1;
    // Published at once, while no session exists, so that the report shows what the load read
    // even when it fails; it replaces, and frees, the previous run's.
    settings_publish(settings);

    char cert_path[CONFIG_PATH_SIZE];
    char key_path[CONFIG_PATH_SIZE];
    int loaded = config_load(config_json, settings, cert_path, key_path);
    copy_listen_settings(&settings->listen);
    if (loaded != 0)
        return start_unwind();
    if (g.tls_enabled && !tls_random_start())
        return start_unwind();
    if (!settings_prepare(settings, nullptr, cert_path, key_path))
        return start_unwind();
    if (settings->access_log && !access_log_start(access_log_file_open(settings->access_log_path)))
        return start_unwind();

    atomic_store_i32(&g.listen_fd, tcp_listen(g.listen_port));
    if (atomic_load_i32(&g.listen_fd) == -1)
        return start_unwind();
    if (g.tls_enabled && g.redirect_port > 0) {
        atomic_store_i32(&g.redirect_fd, tcp_listen(g.redirect_port));
        if (atomic_load_i32(&g.redirect_fd) == -1)
            return start_unwind();
    } else {
        g.redirect_port = 0;
    }

    if (!backend_pool_expiry_start(settings))
        return start_unwind();
    if (!health_check_start(settings))
        return start_unwind();
    // Should its thread fail to start, refused clients are closed at once.
    (void)refused_linger_start();
    if (g.workers > 0) {
        if (!engine_start()) {
            refused_linger_stop();
            return start_unwind();
        }
    } else {
        if (pthread_create(&g.accept_thread, nullptr, accept_loop, nullptr) != 0) {
            set_error("accept thread spawn failed");
            refused_linger_stop();
            return start_unwind();
        }
        g.accept_thread_started = 1;
    }
    // Without its thread the redirect port stays open, unanswered, until the stop closes it.
    if (atomic_load_i32(&g.redirect_fd) != -1 &&
        pthread_create(&g.redirect_thread, nullptr, redirect_loop, nullptr) == 0)
        g.redirect_thread_started = 1;
    // Last: a host thread that sees the proxy running sees it complete.
    atomic_store_i32(&g.running, 1);
    return 0;
}

// Makes a thread blocked in accept on fd return at once; closing alone would not wake it.
static void wake_listener(int fd)
{
    if (fd != -1)
        shutdown(fd, SHUT_RDWR);
}

// Waits up to the drain's limit for the sessions to end by themselves.
static void wait_drained(void)
{
    for (int round = 0; round < DRAIN_ROUNDS; round++) {
        if (atomic_load_i64(&g.active_connections) <= 0)
            return;
        usleep(DRAIN_PAUSE_US);
    }
}

// Waits for the sessions to end by themselves, then ends the ones that are still open: none may
// touch the TLS context or the record after this run is released.
static void drain_sessions(void)
{
    wait_drained();
    if (g.workers > 0) {
        // The loops end what they still hold, and return.
        engine_end();
        return;
    }
    if (atomic_load_i64(&g.active_connections) <= 0)
        return;
    sessions_end_all();
    while (atomic_load_i64(&g.active_connections) > 0)
        usleep(SWEEP_PAUSE_US);
}

extern "C" int proxy_stop(void)
{
    if (!atomic_load_i32(&g.running))
        return 0;
    // Sequentially consistent: the half of the idle handshake (session_enter_idle) that
    // sessions_end_idle completes below.
    atomic_store_i32_sc(&g.stopping, 1);
    wake_listener(atomic_load_i32(&g.listen_fd));
    wake_listener(atomic_load_i32(&g.redirect_fd));
    // The listening sockets are closed only after their threads are joined, so that no accept
    // can run on a descriptor number that has been reused.
    if (g.accept_thread_started) {
        pthread_join(g.accept_thread, nullptr);
        g.accept_thread_started = 0;
    }
    if (g.workers > 0)
        engine_stop_accepting();
    // No refusal comes after the accept thread or the engine's loops.
    refused_linger_stop();
    if (g.redirect_thread_started) {
        pthread_join(g.redirect_thread, nullptr);
        g.redirect_thread_started = 0;
    }
    close_listener(&g.listen_fd);
    close_listener(&g.redirect_fd);
    // The checks change only target states, which no one needs once the listeners are gone.
    health_check_stop();
    // Kept-alive connections waiting for their next request have nothing left to finish, and
    // idle threads end now; sessions still running keep theirs until they are over.
    sessions_end_idle();
    thread_pool_close();
    drain_sessions();
    thread_pool_stop();
    // No session is left to put a line: what they put is written before the file closes.
    access_log_stop();
    // No session is left to take or give a pooled backend connection.
    backend_pool_stop();
    settings_end_run();
    tls_random_stop();
    atomic_store_i32(&g.running, 0);
    atomic_store_i32(&g.stopping, 0);
    return 0;
}
