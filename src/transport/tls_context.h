// The TLS server context of one settings snapshot (configuration, certificate chain, private key
// and its copies, ticket keys) and the random source that every context of a run shares.
#pragma once

#include <stdint.h>

#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crt.h>

#include "core/proxy_state.h"

constexpr int TLS_KEY_COPIES = 16;

struct TlsContext {
    mbedtls_ssl_config config;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    // Copies of an RSA server key, handed to handshakes in turn: one RSA key serialises its
    // private operations behind a lock of its own, so one copy would let one handshake sign at
    // a time. Unused (count 0) for other key types.
    mbedtls_pk_context key_copies[TLS_KEY_COPIES];
    int32_t key_copy_count;
    AtomicU32 next_key_copy;
    mbedtls_ssl_ticket_context tickets;
};

// Seeds the run's random generator (g.drbg from g.entropy). False with the message set; the
// caller still calls tls_random_stop.
bool tls_random_start(void);

// Frees the random generator once no context is left. Does nothing when it was not started.
void tls_random_stop(void);

// Loads certificate and key, checks that they belong together and sets up the suites and the
// ticket keys the settings ask for. The context, or nullptr with the message set and nothing
// left allocated. Needs the random source; host thread.
TlsContext *tls_context_build(const Settings *settings, const char *cert_path, const char *key_path);

// Releases a context that no session uses any more; nullptr is ignored.
void tls_context_free(TlsContext *context);

// Whether a suite number is one of TLS 1.3 (they all have the high byte 0x13).
inline bool suite_is_tls13(int suite) { return (suite >> 8) == 0x13; }
