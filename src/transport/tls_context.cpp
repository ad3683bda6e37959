// TLS server contexts: one per settings snapshot, shared read-only by the sessions that hold it.
#include "transport/tls_context.h"

#include <string.h>

#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <psa/crypto.h>
#include <stdlib.h>

#include "transport/tls_tickets.h"
#include "core/proxy_state.h"

static const unsigned char DRBG_PERSONALIZATION[] = "qvproxy";
constexpr size_t DRBG_PERSONALIZATION_LENGTH = 7;

// Room for the DER form of any RSA key the library can parse (a 4096-bit key takes about 2.4 KB).
constexpr size_t KEY_DER_SIZE = 16384;

static unsigned int negated_code(int result)
{
    return (unsigned int)(-(long long)result);
}

// Certificate selection: each handshake signs with the next copy of its context's key.
static int select_key_copy(mbedtls_ssl_context *ssl)
{
    // The getter only reads the configuration but is declared on a non-const one.
    mbedtls_ssl_config *config = const_cast<mbedtls_ssl_config *>(mbedtls_ssl_context_get_config(ssl));
    TlsContext *context = (TlsContext *)mbedtls_ssl_conf_get_user_data_p(config);
    uint32_t turn = atomic_next_u32(&context->next_key_copy);
    return mbedtls_ssl_set_hs_own_cert(ssl, &context->cert,
                                       &context->key_copies[turn % (uint32_t)context->key_copy_count]);
}

// Makes the key copies from the loaded key rather than from the file again, so that all of them
// are the very key the certificate was configured with. Fewer copies, or none, only cost
// handshake parallelism, never the start.
static void make_key_copies(TlsContext *context)
{
    if (mbedtls_pk_get_type(&context->key) != MBEDTLS_PK_RSA)
        return;
    unsigned char der[KEY_DER_SIZE];
    int length = mbedtls_pk_write_key_der(&context->key, der, sizeof der);
    if (length > 0) {
        // The library writes the DER form at the end of the buffer.
        const unsigned char *start = der + sizeof der - (size_t)length;
        while (context->key_copy_count < TLS_KEY_COPIES) {
            mbedtls_pk_context *copy = &context->key_copies[context->key_copy_count];
            mbedtls_pk_init(copy);
            if (mbedtls_pk_parse_key(copy, start, (size_t)length, nullptr, 0, mbedtls_ctr_drbg_random, &g.drbg) != 0) {
                mbedtls_pk_free(copy);
                break;
            }
            context->key_copy_count++;
        }
    }
    mbedtls_platform_zeroize(der, sizeof der);
    if (context->key_copy_count > 0) {
        mbedtls_ssl_conf_set_user_data_p(&context->config, context);
        mbedtls_ssl_conf_cert_cb(&context->config, select_key_copy);
    }
}

// Offers the configured suites only, in their order, and with them only the protocol versions
// they belong to: a list of TLS 1.3 suites alone turns TLS 1.2 off, and the other way round. The
// list stays in the settings, which outlive the context.
static void limit_suites(mbedtls_ssl_config *config, const int *suites)
{
    bool tls12 = false, tls13 = false;
    for (const int *suite = suites; *suite != 0; suite++) {
        if (suite_is_tls13(*suite))
            tls13 = true;
        else
            tls12 = true;
    }
    mbedtls_ssl_conf_ciphersuites(config, suites);
    if (!tls12)
        mbedtls_ssl_conf_min_tls_version(config, MBEDTLS_SSL_VERSION_TLS1_3);
    if (!tls13)
        mbedtls_ssl_conf_max_tls_version(config, MBEDTLS_SSL_VERSION_TLS1_2);
}

// The key a TLS 1.2 suite's key exchange signs or decrypts with, told by Mbed TLS's suite names
// (its suite record keeps the key exchange private). Suites of no family here (PSK, EC J-PAKE)
// need a pre-shared secret the proxy never has: none of them can be served.
struct SuiteKeyFamily {
    const char *prefix;
    mbedtls_pk_type_t key;
};
static const SuiteKeyFamily TLS12_KEY_FAMILIES[] = {
    {"TLS-ECDHE-ECDSA-WITH-", MBEDTLS_PK_ECDSA},
    {"TLS-ECDH-ECDSA-WITH-", MBEDTLS_PK_ECKEY},
    {"TLS-ECDH-RSA-WITH-", MBEDTLS_PK_ECKEY},
    {"TLS-ECDHE-RSA-WITH-", MBEDTLS_PK_RSA},
    {"TLS-DHE-RSA-WITH-", MBEDTLS_PK_RSA},
    {"TLS-RSA-WITH-", MBEDTLS_PK_RSA},
};

// Whether a handshake can use the suite with the loaded key. TLS 1.3 suites leave the key to the
// signature algorithms, which cover RSA and EC keys alike.
static bool suite_fits_key(const mbedtls_pk_context *key, int suite)
{
    if (suite_is_tls13(suite))
        return true;
    const mbedtls_ssl_ciphersuite_t *info = mbedtls_ssl_ciphersuite_from_id(suite);
    if (info == nullptr)
        return false;
    const char *name = mbedtls_ssl_ciphersuite_get_name(info);
    for (const SuiteKeyFamily &family : TLS12_KEY_FAMILIES) {
        if (strncmp(name, family.prefix, strlen(family.prefix)) == 0)
            return mbedtls_pk_can_do(key, family.key) != 0;
    }
    return false;
}

// A list that leaves no suite for the key would start and then fail every handshake.
static bool some_suite_fits_key(const mbedtls_pk_context *key, const int *suites)
{
    for (const int *suite = suites; *suite != 0; suite++) {
        if (suite_fits_key(key, *suite))
            return true;
    }
    return false;
}

// TLS 1.2 renegotiation, which the proxy never needs and in which the library's advisories found
// memory disclosure and use-after-free (docs/security.md), refused explicitly rather than by the
// library's default. Early data is not compiled into the library (no MBEDTLS_SSL_EARLY_DATA), so
// there is nothing to turn off for it.
static void refuse_renegotiation(mbedtls_ssl_config *config)
{
    mbedtls_ssl_conf_renegotiation(config, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
}

bool tls_random_start(void)
{
    mbedtls_entropy_init(&g.entropy);
    mbedtls_ctr_drbg_init(&g.drbg);
    g.random_ready = 1;
    // The crypto layer initialises itself lazily on the first TLS 1.3 handshake; doing it here,
    // on one thread, keeps many first handshakes from racing into it. Process-wide and idempotent.
    if (psa_crypto_init() != PSA_SUCCESS) {
        set_error("crypto init failed");
        return false;
    }
    if (mbedtls_ctr_drbg_seed(&g.drbg, mbedtls_entropy_func, &g.entropy, DRBG_PERSONALIZATION,
                              DRBG_PERSONALIZATION_LENGTH) != 0) {
        set_error("drbg seed failed");
        return false;
    }
    return true;
}

void tls_random_stop(void)
{
    if (!g.random_ready)
        return;
    mbedtls_ctr_drbg_free(&g.drbg);
    mbedtls_entropy_free(&g.entropy);
    g.random_ready = 0;
}

// Everything after the allocation; false with the message set, the context still to be freed.
static bool context_load(TlsContext *context, const Settings *settings, const char *cert_path, const char *key_path)
{
    int result = mbedtls_x509_crt_parse_file(&context->cert, cert_path);
    if (result != 0) {
        set_error("cannot load certificate: %s (-0x%04x)", cert_path, negated_code(result));
        return false;
    }
    result = mbedtls_pk_parse_keyfile(&context->key, key_path, nullptr, mbedtls_ctr_drbg_random, &g.drbg);
    if (result != 0) {
        set_error("cannot load private key: %s (-0x%04x)", key_path, negated_code(result));
        return false;
    }
    if (mbedtls_ssl_config_defaults(&context->config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        set_error("ssl config defaults failed");
        return false;
    }
    mbedtls_ssl_conf_rng(&context->config, mbedtls_ctr_drbg_random, &g.drbg);
    refuse_renegotiation(&context->config);
    if (settings->tls_suites[0] != 0)
        limit_suites(&context->config, settings->tls_suites);
    // A key that does not belong to the certificate would start and then fail every handshake.
    if (mbedtls_pk_check_pair(&context->cert.pk, &context->key, mbedtls_ctr_drbg_random, &g.drbg) != 0 ||
        mbedtls_ssl_conf_own_cert(&context->config, &context->cert, &context->key) != 0) {
        set_error("conf own cert failed (key/cert mismatch?)");
        return false;
    }
    if (settings->tls_suites[0] != 0 && !some_suite_fits_key(&context->key, settings->tls_suites)) {
        set_error("tls_ciphersuites: no suite usable with the certificate's %s key", mbedtls_pk_get_name(&context->key));
        return false;
    }
    make_key_copies(context);
    // The library keeps the list's address: it lives as long as the program. It refuses only a
    // list longer than the protocol allows, which this one is not.
    static const char *ALPN_H2_FIRST[] = {"h2", "http/1.1", nullptr};
    if (settings->http2.enabled)
        (void)mbedtls_ssl_conf_alpn_protocols(&context->config, ALPN_H2_FIRST);
    return !settings->tls_session_tickets || tls_tickets_init(context);
}

TlsContext *tls_context_build(const Settings *settings, const char *cert_path, const char *key_path)
{
    TlsContext *context = (TlsContext *)calloc(1, sizeof *context);
    if (context == nullptr) {
        set_error("settings allocation failed");
        return nullptr;
    }
    mbedtls_ssl_config_init(&context->config);
    mbedtls_x509_crt_init(&context->cert);
    mbedtls_pk_init(&context->key);
    mbedtls_ssl_ticket_init(&context->tickets);
    if (!context_load(context, settings, cert_path, key_path)) {
        tls_context_free(context);
        return nullptr;
    }
    return context;
}

void tls_context_free(TlsContext *context)
{
    if (context == nullptr)
        return;
    mbedtls_ssl_config_free(&context->config);
    mbedtls_x509_crt_free(&context->cert);
    mbedtls_pk_free(&context->key);
    for (int i = 0; i < context->key_copy_count; i++)
        mbedtls_pk_free(&context->key_copies[i]);
    // The ticket keys are wiped, so no ticket outlives its context.
    tls_tickets_free(context);
    free(context);
}
