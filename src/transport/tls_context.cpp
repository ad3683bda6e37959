// TLS server contexts: one per settings snapshot, shared read-only by the sessions that hold it.
#include "transport/tls_context.h"

#include <string.h>

#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <psa/crypto.h>
#include <stdlib.h>

#include "transport/tls_sites.h"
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

// Makes the key copies from the loaded key rather than from the file again, so that all of them
// are the very key the certificate was configured with. Fewer copies, or none, only cost
// handshake parallelism, never the start.
static void make_key_copies(TlsSite *site)
{
    if (mbedtls_pk_get_type(&site->key) != MBEDTLS_PK_RSA)
        return;
    unsigned char der[KEY_DER_SIZE];
    int length = mbedtls_pk_write_key_der(&site->key, der, sizeof der);
    if (length > 0) {
        // The library writes the DER form at the end of the buffer.
        const unsigned char *start = der + sizeof der - (size_t)length;
        while (site->key_copy_count < TLS_KEY_COPIES) {
            mbedtls_pk_context *copy = &site->key_copies[site->key_copy_count];
            mbedtls_pk_init(copy);
            if (mbedtls_pk_parse_key(copy, start, (size_t)length, nullptr, 0, mbedtls_ctr_drbg_random, &g.drbg) != 0) {
                mbedtls_pk_free(copy);
                break;
            }
            site->key_copy_count++;
        }
    }
    mbedtls_platform_zeroize(der, sizeof der);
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

// The messages of a site's files: the top level's as they always were, a listed site's with its
// number in tls_sites.
enum SiteFileError { SITE_CERT, SITE_KEY, SITE_MISMATCH, SITE_CLIENT_CA, SITE_CLIENT_CRL };

static void site_file_error(const TlsSite *site, SiteFileError error, const char *path, int result)
{
    int32_t listed = site->index - 1;
    unsigned int code = negated_code(result);
    if (error == SITE_CERT && listed < 0)
        set_error("cannot load certificate: %s (-0x%04x)", path, code);
    else if (error == SITE_CERT)
        set_error("tls_sites[%d]: cannot load certificate: %s (-0x%04x)", listed, path, code);
    else if (error == SITE_KEY && listed < 0)
        set_error("cannot load private key: %s (-0x%04x)", path, code);
    else if (error == SITE_KEY)
        set_error("tls_sites[%d]: cannot load private key: %s (-0x%04x)", listed, path, code);
    else if (error == SITE_MISMATCH && listed < 0)
        set_error("conf own cert failed (key/cert mismatch?)");
    else if (error == SITE_MISMATCH)
        set_error("tls_sites[%d]: key/cert mismatch", listed);
    else if (error == SITE_CLIENT_CA && listed < 0)
        set_error("cannot load tls_client_ca: %s (-0x%04x)", path, code);
    else if (error == SITE_CLIENT_CA)
        set_error("tls_sites[%d]: cannot load tls_client_ca: %s (-0x%04x)", listed, path, code);
    else if (listed < 0)
        set_error("cannot load tls_client_crl: %s (-0x%04x)", path, code);
    else
        set_error("tls_sites[%d]: cannot load tls_client_crl: %s (-0x%04x)", listed, path, code);
}

// Certificate and key of one site, checked as the top-level pair always was.
static bool site_load_pair(TlsSite *site, const Settings *settings, const char *cert_path, const char *key_path)
{
    int result = mbedtls_x509_crt_parse_file(&site->cert, cert_path);
    if (result != 0) {
        site_file_error(site, SITE_CERT, cert_path, result);
        return false;
    }
    result = mbedtls_pk_parse_keyfile(&site->key, key_path, nullptr, mbedtls_ctr_drbg_random, &g.drbg);
    if (result != 0) {
        site_file_error(site, SITE_KEY, key_path, result);
        return false;
    }
    // A key that does not belong to the certificate would start and then fail every handshake.
    if (mbedtls_pk_check_pair(&site->cert.pk, &site->key, mbedtls_ctr_drbg_random, &g.drbg) != 0) {
        site_file_error(site, SITE_MISMATCH, key_path, 0);
        return false;
    }
    if (settings->tls_suites[0] != 0 && !some_suite_fits_key(&site->key, settings->tls_suites)) {
        const char *type = mbedtls_pk_get_name(&site->key);
        if (site->index == 0)
            set_error("tls_ciphersuites: no suite usable with the certificate's %s key", type);
        else
            set_error("tls_sites[%d]: tls_ciphersuites: no suite usable with the certificate's %s key", site->index - 1,
                      type);
        return false;
    }
    make_key_copies(site);
    return true;
}

// The client CA and CRL a site names; a site that names none takes the top level's rules.
static bool site_load_clients(TlsSite *site, const TlsSite *top, const TlsClientAuthSettings *client)
{
    if (!client->given && site != top) {
        site->client_auth = top->client_auth;
        site->ca_use = top->ca_use;
        site->crl_use = top->crl_use;
        return true;
    }
    site->client_auth = client->mode;
    if (client->ca_path[0] == '\0')
        return true;
    int result = mbedtls_x509_crt_parse_file(&site->client_ca, client->ca_path);
    if (result != 0) {
        site_file_error(site, SITE_CLIENT_CA, client->ca_path, result);
        return false;
    }
    site->ca_use = &site->client_ca;
    if (client->crl_path[0] == '\0')
        return true;
    result = mbedtls_x509_crl_parse_file(&site->client_crl, client->crl_path);
    if (result != 0) {
        site_file_error(site, SITE_CLIENT_CRL, client->crl_path, result);
        return false;
    }
    site->has_client_crl = 1;
    site->crl_use = &site->client_crl;
    return true;
}

static int name_order(const void *a, const void *b)
{
    return strcmp(((const TlsSiteName *)a)->name, ((const TlsSiteName *)b)->name);
}

// The sorted table of every listed name, for the handshake's binary search.
static bool index_names(TlsContext *context, const Settings *settings)
{
    int32_t total = 0;
    for (int32_t i = 0; i < settings->tls_site_count; i++)
        total += settings->tls_sites[i].name_count;
    if (total == 0)
        return true;
    context->names = (TlsSiteName *)calloc((size_t)total, sizeof *context->names);
    if (context->names == nullptr) {
        set_error("settings allocation failed");
        return false;
    }
    for (int32_t i = 0; i < settings->tls_site_count; i++) {
        for (int32_t n = 0; n < settings->tls_sites[i].name_count; n++) {
            TlsSiteName *entry = &context->names[context->name_count++];
            strcpy(entry->name, settings->tls_sites[i].names[n]);
            entry->site = i + 1;
        }
    }
    qsort(context->names, (size_t)context->name_count, sizeof *context->names, name_order);
    return true;
}

static bool sites_load(TlsContext *context, const Settings *settings, const char *cert_path, const char *key_path)
{
    TlsSite *top = &context->sites[0];
    if (!site_load_pair(top, settings, cert_path, key_path) || !site_load_clients(top, top, &settings->tls_client))
        return false;
    for (int32_t i = 1; i < context->site_count; i++) {
        const TlsSiteSettings *listed = &settings->tls_sites[i - 1];
        TlsSite *site = &context->sites[i];
        if (!site_load_pair(site, settings, listed->cert_path, listed->key_path) ||
            !site_load_clients(site, top, &listed->client))
            return false;
    }
    return index_names(context, settings);
}

// Everything after the allocation; false with the message set, the context still to be freed.
static bool context_load(TlsContext *context, const Settings *settings, const char *cert_path, const char *key_path)
{
    if (!sites_load(context, settings, cert_path, key_path))
        return false;
    if (mbedtls_ssl_config_defaults(&context->config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        set_error("ssl config defaults failed");
        return false;
    }
    mbedtls_ssl_conf_rng(&context->config, mbedtls_ctr_drbg_random, &g.drbg);
    refuse_renegotiation(&context->config);
    if (settings->tls_suites[0] != 0)
        limit_suites(&context->config, settings->tls_suites);
    if (mbedtls_ssl_conf_own_cert(&context->config, &context->sites[0].cert, &context->sites[0].key) != 0) {
        set_error("conf own cert failed (key/cert mismatch?)");
        return false;
    }
    context->sni_host_match = settings->tls_sni_host_match;
    context->client_keys = settings->tls_client_keys;
    tls_sites_configure(context);
    // The library keeps the list's address: it lives as long as the program. It refuses only a
    // list longer than the protocol allows, which this one is not.
    static const char *ALPN_H2_FIRST[] = {"h2", "http/1.1", nullptr};
    if (settings->http2.enabled)
        (void)mbedtls_ssl_conf_alpn_protocols(&context->config, ALPN_H2_FIRST);
    return !settings->tls_session_tickets || tls_tickets_init(context);
}

static void site_init(TlsSite *site, int32_t index)
{
    site->index = index;
    mbedtls_x509_crt_init(&site->cert);
    mbedtls_pk_init(&site->key);
    mbedtls_x509_crt_init(&site->client_ca);
    mbedtls_x509_crl_init(&site->client_crl);
    mbedtls_ssl_ticket_init(&site->tickets);
}

static void site_free(TlsSite *site)
{
    mbedtls_x509_crt_free(&site->cert);
    mbedtls_pk_free(&site->key);
    for (int32_t i = 0; i < site->key_copy_count; i++)
        mbedtls_pk_free(&site->key_copies[i]);
    mbedtls_x509_crt_free(&site->client_ca);
    mbedtls_x509_crl_free(&site->client_crl);
}

TlsContext *tls_context_build(const Settings *settings, const char *cert_path, const char *key_path)
{
    TlsContext *context = (TlsContext *)calloc(1, sizeof *context);
    int32_t count = 1 + settings->tls_site_count;
    TlsSite *sites = (TlsSite *)calloc((size_t)count, sizeof *sites);
    if (context == nullptr || sites == nullptr) {
        free(context);
        free(sites);
        set_error("settings allocation failed");
        return nullptr;
    }
    mbedtls_ssl_config_init(&context->config);
    context->sites = sites;
    context->site_count = count;
    for (int32_t i = 0; i < count; i++)
        site_init(&sites[i], i);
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
    // The ticket keys are wiped, so no ticket outlives its context.
    tls_tickets_free(context);
    for (int32_t i = 0; i < context->site_count; i++)
        site_free(&context->sites[i]);
    free(context->sites);
    free(context->names);
    free(context);
}
