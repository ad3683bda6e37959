// The proxy's single process-wide state record, its error buffer and the atomic accessors for
// the fields that several threads share.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

constexpr int ROUTE_MAX = 16;
constexpr size_t ROUTE_HOST_SIZE = 256;
constexpr size_t ROUTE_PREFIX_SIZE = 256;
constexpr size_t ROUTE_IP_SIZE = 64;
constexpr size_t ERROR_BUF_SIZE = 512;
constexpr int TLS_KEY_COPIES = 16;

struct Route {
    char host[ROUTE_HOST_SIZE];          // empty or "*" matches any host
    char path_prefix[ROUTE_PREFIX_SIZE];
    char target_ip[ROUTE_IP_SIZE];       // dotted IPv4 text
    int32_t target_port;
    int64_t hits;                        // backend connections made; atomic
    int64_t errors;                      // backend connections that failed; atomic
};

// A plain record, all zero at load time and cleared by every proxy_start. The fields marked
// atomic are only touched through the accessors below.
struct ProxyState {
    int32_t running;                     // atomic
    int32_t stopping;                    // atomic
    int32_t tls_enabled;
    int32_t listen_port;
    int32_t redirect_port;
    int32_t per_request;                 // every request routed and rewritten, not only the first
    Route routes[ROUTE_MAX];
    int32_t route_count;
    int32_t listen_fd;                   // atomic
    int32_t redirect_fd;                 // atomic
    pthread_t accept_thread;
    pthread_t redirect_thread;
    int32_t accept_thread_started;
    int32_t redirect_thread_started;
    int64_t active_connections;          // atomic
    int64_t total_connections;           // atomic
    mbedtls_ssl_config ssl_config;
    mbedtls_x509_crt server_cert;
    mbedtls_pk_context server_key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    int32_t tls_ready;
    // Copies of an RSA server key, handed to handshakes in turn: one RSA key serialises its
    // private operations behind a lock of its own, so one copy would let one handshake sign at
    // a time. Unused (count 0) for other key types.
    mbedtls_pk_context key_copies[TLS_KEY_COPIES];
    int32_t key_copy_count;
    uint32_t next_key_copy;              // atomic
};

extern ProxyState g;
extern char g_err[ERROR_BUF_SIZE];

// Formats into g_err, cut to 511 characters. Only proxy_start and what it calls write it.
void set_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

inline int32_t atomic_load_i32(const int32_t *field) { return __atomic_load_n(field, __ATOMIC_SEQ_CST); }
inline void atomic_store_i32(int32_t *field, int32_t value) { __atomic_store_n(field, value, __ATOMIC_SEQ_CST); }
inline int64_t atomic_load_i64(const int64_t *field) { return __atomic_load_n(field, __ATOMIC_SEQ_CST); }
inline void atomic_add_i64(int64_t *field, int64_t delta) { __atomic_fetch_add(field, delta, __ATOMIC_SEQ_CST); }
