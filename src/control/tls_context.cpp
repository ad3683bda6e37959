// TLS server context: built at start, shared read-only by every session, released at stop.
#include "control/tls_context.h"

#include <psa/crypto.h>

#include "control/proxy_state.h"

static const unsigned char DRBG_PERSONALIZATION[] = "qvproxy";
constexpr size_t DRBG_PERSONALIZATION_LENGTH = 7;

static unsigned int negated_code(int result)
{
    return (unsigned int)(-(long long)result);
}

bool tls_context_init(const char *cert_path, const char *key_path)
{
    mbedtls_ssl_config_init(&g.ssl_config);
    mbedtls_x509_crt_init(&g.server_cert);
    mbedtls_pk_init(&g.server_key);
    mbedtls_entropy_init(&g.entropy);
    mbedtls_ctr_drbg_init(&g.drbg);
    g.tls_ready = 1;

    // The crypto layer initialises itself lazily on the first TLS 1.3 handshake; doing it here,
    // on one thread, keeps many first handshakes from racing into it. Process-wide and idempotent.
    if (psa_crypto_init() != PSA_SUCCESS) {
        set_error("drbg seed failed");
        return false;
    }
    if (mbedtls_ctr_drbg_seed(&g.drbg, mbedtls_entropy_func, &g.entropy, DRBG_PERSONALIZATION,
                              DRBG_PERSONALIZATION_LENGTH) != 0) {
        set_error("drbg seed failed");
        return false;
    }
    int result = mbedtls_x509_crt_parse_file(&g.server_cert, cert_path);
    if (result != 0) {
        set_error("cannot load certificate: %s (-0x%04x)", cert_path, negated_code(result));
        return false;
    }
    result = mbedtls_pk_parse_keyfile(&g.server_key, key_path, nullptr, mbedtls_ctr_drbg_random, &g.drbg);
    if (result != 0) {
        set_error("cannot load private key: %s (-0x%04x)", key_path, negated_code(result));
        return false;
    }
    if (mbedtls_ssl_config_defaults(&g.ssl_config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        set_error("ssl config defaults failed");
        return false;
    }
    mbedtls_ssl_conf_rng(&g.ssl_config, mbedtls_ctr_drbg_random, &g.drbg);
    if (mbedtls_ssl_conf_own_cert(&g.ssl_config, &g.server_cert, &g.server_key) != 0) {
        set_error("conf own cert failed (key/cert mismatch?)");
        return false;
    }
    return true;
}

void tls_context_free(void)
{
    if (!g.tls_ready)
        return;
    mbedtls_ssl_config_free(&g.ssl_config);
    mbedtls_x509_crt_free(&g.server_cert);
    mbedtls_pk_free(&g.server_key);
    // The generator goes before the entropy source that feeds it.
    mbedtls_ctr_drbg_free(&g.drbg);
    mbedtls_entropy_free(&g.entropy);
    g.tls_ready = 0;
}
