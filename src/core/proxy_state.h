// The proxy's single process-wide state record and its error buffer.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include "core/atomic_field.h"
#include "core/net_address.h"

constexpr int ROUTE_MAX = 16;
constexpr size_t ROUTE_HOST_SIZE = 256;
constexpr size_t ROUTE_PREFIX_SIZE = 256;
constexpr size_t ROUTE_IP_SIZE = 64;
constexpr size_t ERROR_BUF_SIZE = 512;
// Listen backlog when the configuration names none.
constexpr int32_t LISTEN_BACKLOG_DEFAULT = 32;
// Every IPv4 interface, when the configuration names no listen_address.
constexpr char LISTEN_ADDRESS_DEFAULT[] = "0.0.0.0";
// Room for a "tls_ciphersuites" list; the library knows fewer suites than this.
constexpr int32_t TLS_SUITE_MAX = 64;

// "tls_sites": sites at most, names per site at most, and room for a file path of the TLS keys.
constexpr int32_t TLS_SITE_MAX = 64;
constexpr int32_t TLS_SITE_NAMES_MAX = 32;
constexpr size_t TLS_PATH_SIZE = 512;

// "tls_client_auth": whether a client certificate is asked for and what a failed one means.
enum TlsClientAuth : int32_t { TLS_CLIENT_AUTH_NONE, TLS_CLIENT_AUTH_OPTIONAL, TLS_CLIENT_AUTH_REQUIRED };

// The client-certificate keys of the top level or of one site; empty paths when not given.
struct TlsClientAuthSettings {
    int32_t given;                       // the object names tls_client_auth (a site then keeps its own)
    int32_t mode;                        // a TlsClientAuth
    char ca_path[TLS_PATH_SIZE];
    char crl_path[TLS_PATH_SIZE];
};

// One member of "tls_sites": its names (lower case; "*." first for a wildcard) and key files.
struct TlsSiteSettings {
    char names[TLS_SITE_NAMES_MAX][ROUTE_HOST_SIZE];
    int32_t name_count;
    char cert_path[TLS_PATH_SIZE];
    char key_path[TLS_PATH_SIZE];
    TlsClientAuthSettings client;
};
// "access_log"'s path, NUL included.
constexpr size_t ACCESS_LOG_PATH_SIZE = 512;

// Backends of one route at most ("targets").
constexpr int TARGET_MAX = 16;
// Entries of "proxy_protocol_from" at most.
constexpr int32_t PROXY_FROM_MAX = 32;

enum Balance : int32_t { BALANCE_ROUND_ROBIN, BALANCE_LEAST_CONNECTIONS, BALANCE_CLIENT_IP };

// What the run has learned about one backend of one route, shared by every snapshot that lists
// the same route host, path prefix and target address and port: a reload carries its health and
// counters over, sessions on an older snapshot count into it. Read by the report at any time;
// the health fields change under lock, the counters without.
struct TargetState {
    AtomicI64 hits;                      // backend connections made (per request: requests sent)
    AtomicI64 errors;                    // connects and answers that failed
    AtomicI64 in_flight;                 // requests given to it and not yet over
    AtomicI64 fails;                     // failures since fail_window_ms
    AtomicI64 fail_window_ms;            // monotonic_ms when the current count of failures began
    AtomicI64 down_until_ms;             // skipped before this monotonic_ms after max_fails failures
    AtomicI32 check_down;                // the health check found it down
    AtomicI32 check_fails;               // failed health checks in a row
    AtomicI64 holders;                   // snapshots that list the target
    pthread_mutex_t lock;                // the health changes
};

// Idle backend connections of one target of one snapshot (backend_pool.cpp).
struct TargetPool;

struct Target {
    char ip[ROUTE_IP_SIZE];              // IPv4 or IPv6 address text, without brackets
    int32_t port;
    int32_t weight;
    int64_t current;                     // smooth weighted round robin: its score, under the route's lock
    TargetState *state;                  // nullptr until the snapshot is prepared
    TargetPool *pool;                    // nullptr without per_request or with backend_idle_max 0
    int32_t send_proxy;                  // "send_proxy_protocol": a ProxySend (transport/proxy_header.h)
};

// "health_check": an empty path means none.
struct HealthCheck {
    char path[ROUTE_PREFIX_SIZE];
    int32_t interval_ms;
    int32_t timeout_ms;
};

// Counters of one route, shared by every snapshot in which the route is the same (host, prefix
// and target): a reload keeps them, and sessions still on an older snapshot count into them.
struct RouteCounters {
    AtomicI64 hits;                      // backend connections made
    AtomicI64 errors;                    // backend connections that failed
    AtomicI64 local_errors;              // connects that failed in the proxy itself (no descriptor, no memory)
    AtomicI64 holders;                   // snapshots that list the route
};

struct Route {
    char host[ROUTE_HOST_SIZE];          // empty or "*" matches any host
    char path_prefix[ROUTE_PREFIX_SIZE];
    char target_ip[ROUTE_IP_SIZE];       // IPv4 or IPv6 address text, without brackets; with targets, the first one's
    int32_t target_port;
    RouteCounters *counters;             // nullptr until the snapshot is prepared
    // The backends: target_ip/target_port as the one target, or the "targets" list.
    Target targets[TARGET_MAX];
    int32_t target_count;
    int32_t has_targets;                 // the configuration gave "targets": the report lists them
    int32_t balance;                     // a Balance
    int32_t max_fails;
    int32_t fail_timeout_ms;
    HealthCheck health;
    pthread_mutex_t lock;                // the choice of a target; set up by settings_new
};

// Raw JSON text of a key that a reload may not change but that this build does not read yet.
constexpr size_t FIXED_KEY_TEXT_SIZE = 128;

// What needs the listening sockets: fixed for a run, a reload must leave it as it is.
struct ListenSettings {
    int32_t tls_enabled;
    int32_t listen_port;
    int32_t redirect_port;
    int32_t listen_backlog;              // queue of handshaked clients per listening socket
    char workers[FIXED_KEY_TEXT_SIZE];   // "workers" as written, "" when absent
    int32_t worker_count;                // its value: event engine loops; 0: a thread per connection
    char listen_address[ADDRESS_TEXT_SIZE];  // both listening sockets bind it; empty: the default
};

// The TLS server context of one snapshot (tls_context.h).
struct TlsContext;

// "http2" and its limits; each connection keeps the values of the snapshot it was accepted with.
struct Http2Settings {
    int32_t enabled;                     // ALPN h2 with TLS, the client preface on a plain port
    int32_t max_streams;                 // open streams per connection
    int32_t max_header_list;             // bytes of one decoded header list
    int32_t max_resets_per_second;       // streams the client resets, in a burst of as many
    int32_t max_continuations;           // CONTINUATION frames of one header block
    int32_t max_control_per_second;      // SETTINGS, PING, WINDOW_UPDATE and PRIORITY frames
    int32_t hpack_table_size;            // the dynamic table either side may use
};

// One configuration as the sessions read it: everything the document says, and what was built
// from it. A session holds the snapshot it took until it is done with it (settings_snapshot.h);
// a reload makes a new one, and the old one is freed with its last holder.
struct Settings {
    AtomicI64 holders;
    ListenSettings listen;
    int32_t per_request;                 // every request routed and rewritten, not only the first
    int32_t backend_idle_max;            // per-request mode: idle backend connections kept per route
    int32_t backend_idle_ms;             // per-request mode: how long one may stay idle
    int32_t idle_timeout_ms;             // per-request mode: a client between requests; 0: no limit
    int32_t response_timeout_ms;         // per-request mode: a backend's first response byte; 0: none
    int32_t header_timeout_ms;           // accept to the end of the first head; 0: no limit
    int32_t max_connections;             // open client connections at most; 0: no limit
    int32_t proxy_protocol;              // every client connection begins with a PROXY header
    AddressBlock proxy_from[PROXY_FROM_MAX];  // the peers that may send it
    int32_t proxy_from_count;            // 0: any peer may
    // The suites "tls_ciphersuites" chose, 0-terminated; 0 first keeps the library's defaults.
    int tls_suites[TLS_SUITE_MAX + 1];
    int32_t tls_session_tickets;         // "tls_session_tickets": 1 to resume sessions by ticket
    // "tls_sites", heap-allocated only when the key is given (freed with the snapshot).
    TlsSiteSettings *tls_sites;
    int32_t tls_site_count;
    TlsClientAuthSettings tls_client;    // the top-level client-certificate keys
    int32_t tls_sni_host_match;          // per-request mode: a Host of another site gets 421
    int32_t tls_client_keys;             // a client CA is configured anywhere: X-Client-Cert-* are the proxy's
    int32_t access_log;                  // "access_log" is present: every request gets its line
    int32_t access_log_format;           // a LogFormat (http/log_line.h)
    char access_log_path[ACCESS_LOG_PATH_SIZE];
    int32_t request_id;                  // "request_id": every request carries an X-Request-Id
    Http2Settings http2;
    Route routes[ROUTE_MAX];
    int32_t route_count;
    TlsContext *tls;                     // with TLS on, once prepared; nullptr otherwise
};

// A plain record, all zero at load time and reset by every proxy_start. The fields of the Atomic
// types are the ones other threads read while they change; the rest are written only while no
// other thread of the proxy exists. A new field gets its line in proxy_state_reset.
struct ProxyState {
    AtomicI32 running;
    AtomicI32 stopping;
    // Copies of the run's listening settings, fixed from the start to the next one.
    int32_t tls_enabled;
    int32_t listen_port;
    char listen_address[ADDRESS_TEXT_SIZE];  // both listening sockets bind it; empty: the default
    int32_t redirect_port;
    int32_t listen_backlog;
    int32_t workers;                     // event engine loops; 0: a thread per connection
    // The snapshot that new sessions take; its own reference is the record's. Swapped by a
    // reload, kept after a stop for the report (without its TLS context).
    AtomicPtr settings;
    AtomicI32 listen_fd;
    AtomicI32 redirect_fd;
    pthread_t accept_thread;
    pthread_t redirect_thread;
    int32_t accept_thread_started;
    int32_t redirect_thread_started;
    AtomicI64 active_connections;
    AtomicI64 total_connections;
    AtomicI64 proxy_refused;             // connections closed for their PROXY header or their peer
    // HTTP/2 connections and streams of the run (only counted with "http2" on).
    AtomicI64 h2_connections_active;
    AtomicI64 h2_connections_total;
    AtomicI64 h2_streams_active;
    AtomicI64 h2_streams_total;
    // The run's random source, shared by every TLS context of the run.
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    int32_t random_ready;                // the two above are initialised and need freeing
};

extern ProxyState g;
extern char g_err[ERROR_BUF_SIZE];
// What proxy_last_error returns: g_err after a start, the reload's own message after a reload.
extern const char *g_last_error;

// Formats into the message buffer of the call that runs (g_err unless error_target_set chose
// another), cut to 511 characters. Only proxy_start, proxy_reload and what they call write it.
void set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Where set_error writes from now on (ERROR_BUF_SIZE bytes).
void error_target_set(char *buffer);

// The status report's connection counters, as both engines keep them: a client that is served
// counts as active from its admission to its end (connection_ended, last of all, since a stop
// that sees the count reach zero may release what it used), and in the total from its accept;
// connection_not_served takes both back for a hand-off that failed before the client was served.
// connection_admit takes the client's place among the active ones unless limit (above 0) are
// active already, in one step; false leaves the count as it was. connection_counted then counts
// an admitted client in the total.
bool connection_admit(int64_t limit);
void connection_counted(void);
void connection_not_served(void);
void connection_ended(void);

// Puts the record back to its state at load time, with no socket (-1) and no TLS objects, for a
// new run. Leaves running alone, which is 0 whenever this is called: a host thread may read it
// through proxy_status at any time.
void proxy_state_reset(void);
