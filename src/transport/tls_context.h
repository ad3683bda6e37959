// The TLS server context of one settings snapshot (configuration, the sites with their
// certificate chains, private keys and copies, client CAs and ticket keys) and the random source
// that every context of a run shares.
#pragma once

#include <stdint.h>

#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include "core/proxy_state.h"

constexpr int TLS_KEY_COPIES = 16;

// One certificate and what goes with it: the top-level one (site 0, for clients that send no
// name or one no site lists) or a member of "tls_sites".
struct TlsSite {
    int32_t index;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    // Copies of an RSA server key, handed to handshakes in turn: one RSA key serialises its
    // private operations behind a lock of its own, so one copy would let one handshake sign at
    // a time. Unused (count 0) for other key types.
    mbedtls_pk_context key_copies[TLS_KEY_COPIES];
    int32_t key_copy_count;
    AtomicU32 next_key_copy;
    int32_t client_auth;                 // a TlsClientAuth
    mbedtls_x509_crt client_ca;          // its own, when the site names one
    mbedtls_x509_crl client_crl;
    int32_t has_client_crl;
    // What handshakes verify clients with: this site's CA and CRL, or the top level's.
    mbedtls_x509_crt *ca_use;
    mbedtls_x509_crl *crl_use;
    // Ticket keys of this site alone, so that no ticket it issued opens a session on another.
    mbedtls_ssl_ticket_context tickets;
    int32_t has_tickets;
};

// A listed name and its site, kept sorted by name for the handshake's lookup.
struct TlsSiteName {
    char name[ROUTE_HOST_SIZE];
    int32_t site;
};

struct TlsContext {
    mbedtls_ssl_config config;
    TlsSite *sites;                      // site_count records; [0] is the top-level certificate
    int32_t site_count;
    TlsSiteName *names;                  // name_count records, sorted
    int32_t name_count;
    int32_t sni_host_match;              // "tls_sni_host_match" of the snapshot
    int32_t client_keys;                 // "tls_client_keys" of the snapshot
};

// Seeds the run's random generator (g.drbg from g.entropy). False with the message set; the
// caller still calls tls_random_stop.
bool tls_random_start(void);

// Frees the random generator once no context is left. Does nothing when it was not started.
void tls_random_stop(void);

// Loads certificate and key (and the sites of settings->tls_sites), checks that each pair
// belongs together and sets up the suites and the ticket keys the settings ask for. The context,
// or nullptr with the message set and nothing left allocated. Needs the random source; host
// thread.
TlsContext *tls_context_build(const Settings *settings, const char *cert_path, const char *key_path);

// Releases a context that no session uses any more; nullptr is ignored.
void tls_context_free(TlsContext *context);

// Whether a suite number is one of TLS 1.3 (they all have the high byte 0x13).
inline bool suite_is_tls13(int suite) { return (suite >> 8) == 0x13; }
