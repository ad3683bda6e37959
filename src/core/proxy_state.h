// The proxy's single process-wide state record and its error buffer.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>

#include "core/atomic_field.h"

constexpr int ROUTE_MAX = 16;
constexpr size_t ROUTE_HOST_SIZE = 256;
constexpr size_t ROUTE_PREFIX_SIZE = 256;
constexpr size_t ROUTE_IP_SIZE = 64;
constexpr size_t ERROR_BUF_SIZE = 512;
constexpr int TLS_KEY_COPIES = 16;
// Listen backlog when the configuration names none.
constexpr int32_t LISTEN_BACKLOG_DEFAULT = 32;
// Room for a "tls_ciphersuites" list; the library knows fewer suites than this.
constexpr int32_t TLS_SUITE_MAX = 64;
// Backends of one route at most ("targets").
constexpr int TARGET_MAX = 16;

enum Balance : int32_t { BALANCE_ROUND_ROBIN, BALANCE_LEAST_CONNECTIONS, BALANCE_CLIENT_IP };

// What the run has learned about one backend, apart from its address and weight, so that a new
// configuration naming the same address can carry it over whole. Atomic fields are read by the
// report at any time; they and `current` change under the route's lock, except the counters.
struct TargetState {
    AtomicI64 hits;                      // backend connections made (per request: requests sent)
    AtomicI64 errors;                    // connects and answers that failed
    AtomicI64 in_flight;                 // requests given to it and not yet over
    AtomicI64 fails;                     // failures since fail_window_ms
    AtomicI64 fail_window_ms;            // monotonic_ms when the current count of failures began
    AtomicI64 down_until_ms;             // skipped before this monotonic_ms after max_fails failures
    AtomicI32 check_down;                // the health check found it down
    AtomicI32 check_fails;               // failed health checks in a row
    int64_t current;                     // smooth weighted round robin: its running score
};

struct Target {
    char ip[ROUTE_IP_SIZE];              // dotted IPv4 text
    int32_t port;
    int32_t weight;
    TargetState state;
};

// "health_check": an empty path means none.
struct HealthCheck {
    char path[ROUTE_PREFIX_SIZE];
    int32_t interval_ms;
    int32_t timeout_ms;
};

struct Route {
    char host[ROUTE_HOST_SIZE];          // empty or "*" matches any host
    char path_prefix[ROUTE_PREFIX_SIZE];
    char target_ip[ROUTE_IP_SIZE];       // dotted IPv4 text; with targets, the first one's
    int32_t target_port;
    AtomicI64 hits;                      // backend connections made
    AtomicI64 errors;                    // backend connections that failed
    // The backends: target_ip/target_port as the one target, or the "targets" list.
    Target targets[TARGET_MAX];
    int32_t target_count;
    int32_t has_targets;                 // the configuration gave "targets": the report lists them
    int32_t balance;                     // a Balance
    int32_t max_fails;
    int32_t fail_timeout_ms;
    HealthCheck health;
    pthread_mutex_t lock;                // the choice of a target and its health changes
};

// A plain record, all zero at load time and reset by every proxy_start. The fields of the Atomic
// types are the ones other threads read while they change; the rest are written only while no
// other thread of the proxy exists. A new field gets its line in proxy_state_reset.
struct ProxyState {
    AtomicI32 running;
    AtomicI32 stopping;
    int32_t tls_enabled;
    int32_t listen_port;
    int32_t redirect_port;
    int32_t per_request;                 // every request routed and rewritten, not only the first
    int32_t backend_idle_max;            // per-request mode: idle backend connections kept per route
    int32_t backend_idle_ms;             // per-request mode: how long one may stay idle
    int32_t idle_timeout_ms;             // per-request mode: a client between requests; 0: no limit
    int32_t response_timeout_ms;         // per-request mode: a backend's first response byte; 0: none
    int32_t listen_backlog;              // queue of handshaked clients per listening socket
    int32_t header_timeout_ms;           // accept to the end of the first head; 0: no limit
    int32_t max_connections;             // open client connections at most; 0: no limit
    Route routes[ROUTE_MAX];
    int32_t route_count;
    AtomicI32 listen_fd;
    AtomicI32 redirect_fd;
    pthread_t accept_thread;
    pthread_t redirect_thread;
    int32_t accept_thread_started;
    int32_t redirect_thread_started;
    AtomicI64 active_connections;
    AtomicI64 total_connections;
    mbedtls_ssl_config ssl_config;
    mbedtls_x509_crt server_cert;
    mbedtls_pk_context server_key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    int32_t tls_ready;                   // the five TLS objects above are initialised and need freeing
    // Copies of an RSA server key, handed to handshakes in turn: one RSA key serialises its
    // private operations behind a lock of its own, so one copy would let one handshake sign at
    // a time. Unused (count 0) for other key types.
    mbedtls_pk_context key_copies[TLS_KEY_COPIES];
    int32_t key_copy_count;
    AtomicU32 next_key_copy;
    // The suites "tls_ciphersuites" chose, 0-terminated; 0 first keeps the library's defaults.
    int tls_suites[TLS_SUITE_MAX + 1];
    int32_t tls_session_tickets;         // "tls_session_tickets": 1 to resume sessions by ticket
    mbedtls_ssl_ticket_context tickets;  // its keys; set up only when tls_session_tickets is 1
};

extern ProxyState g;
extern char g_err[ERROR_BUF_SIZE];

// Formats into g_err, cut to 511 characters. Only proxy_start and what it calls write it.
void set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Puts the record back to its state at load time, with no socket (-1) and no TLS objects, for a
// new run. Leaves running alone, which is 0 whenever this is called: a host thread may read it
// through proxy_status at any time.
void proxy_state_reset(void);

// A target's state as a new target has it: no count, no failure, up.
void target_state_reset(TargetState *state);
