// Site selection in the handshake: the name callback picks the site and hands the library its
// certificate, a key copy, its client CA and authentication mode; the certificate callback does
// the same for the default site when no name came. Lookups are a binary search over the sorted
// names, so that 64 sites cost a handshake no more than one.
#include "transport/tls_sites.h"

#include <ctype.h>
#include <string.h>

#include "core/bounded_copy.h"

static thread_local TlsHandshake *t_handshake;

void tls_handshake_begin(mbedtls_ssl_context *ssl, TlsHandshake *handshake)
{
    handshake->site = nullptr;
    handshake->ticket_site = TICKET_SITE_NONE;
    handshake->refused = false;
    mbedtls_ssl_set_user_data_p(ssl, handshake);
}

void tls_handshake_enter(TlsHandshake *handshake)
{
    t_handshake = handshake;
}

void tls_handshake_leave(void)
{
    t_handshake = nullptr;
}

TlsHandshake *tls_handshake_current(void)
{
    return t_handshake;
}

static const TlsSite *name_lookup(const TlsContext *context, const char *name)
{
    int32_t low = 0, high = context->name_count - 1;
    while (low <= high) {
        int32_t middle = low + (high - low) / 2;
        int order = strcmp(name, context->names[middle].name);
        if (order == 0)
            return &context->sites[context->names[middle].site];
        if (order < 0)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return nullptr;
}

const TlsSite *tls_site_for_name(const TlsContext *context, const char *name, size_t length)
{
    char lower[ROUTE_HOST_SIZE];
    if (context->name_count == 0 || length == 0 || length >= sizeof lower - 1)
        return &context->sites[0];
    for (size_t i = 0; i < length; i++)
        lower[i] = (char)tolower((unsigned char)name[i]);
    lower[length] = '\0';
    const TlsSite *site = name_lookup(context, lower);
    if (site != nullptr)
        return site;
    // A wildcard covers exactly one label: "*.example.org" for "a.example.org" only.
    const char *dot = strchr(lower, '.');
    if (dot == nullptr || dot == lower)
        return &context->sites[0];
    char wildcard[ROUTE_HOST_SIZE + 1];
    wildcard[0] = '*';
    copy_bounded(wildcard + 1, sizeof wildcard - 1, dot, strlen(dot));
    site = name_lookup(context, wildcard);
    return site != nullptr ? site : &context->sites[0];
}

const TlsSite *tls_handshake_site(const TlsContext *context, const TlsHandshake *handshake)
{
    return handshake->site != nullptr ? handshake->site : &context->sites[0];
}

const TlsContext *tls_context_of(const mbedtls_ssl_context *ssl)
{
    // The getter only reads the configuration but is declared on a non-const one.
    mbedtls_ssl_config *config = const_cast<mbedtls_ssl_config *>(mbedtls_ssl_context_get_config(ssl));
    return (const TlsContext *)mbedtls_ssl_conf_get_user_data_p(config);
}

static int authmode_of(const TlsSite *site)
{
    if (site->client_auth == TLS_CLIENT_AUTH_REQUIRED)
        return MBEDTLS_SSL_VERIFY_REQUIRED;
    return site->client_auth == TLS_CLIENT_AUTH_OPTIONAL ? MBEDTLS_SSL_VERIFY_OPTIONAL : MBEDTLS_SSL_VERIFY_NONE;
}

// Hands the handshake the site's certificate, the next copy of its key and its client rules.
// The library keeps the pointers for this handshake only; the site outlives every session.
static int site_apply(mbedtls_ssl_context *ssl, const TlsSite *site)
{
    TlsSite *own = const_cast<TlsSite *>(site);
    mbedtls_pk_context *key = &own->key;
    if (site->key_copy_count > 0)
        key = &own->key_copies[atomic_next_u32(&own->next_key_copy) % (uint32_t)site->key_copy_count];
    if (site->ca_use != nullptr)
        mbedtls_ssl_set_hs_ca_chain(ssl, own->ca_use, own->crl_use);
    // Set on every handshake, not left to the configuration: a retried hello must not keep the
    // mode of another site.
    mbedtls_ssl_set_hs_authmode(ssl, authmode_of(site));
    return mbedtls_ssl_set_hs_own_cert(ssl, &own->cert, key);
}

// Chooses the handshake's site once; a later choice of another site (a second hello after a
// HelloRetryRequest that names another one) or one that a resumed ticket does not belong to
// ends the handshake.
static int choose_site(mbedtls_ssl_context *ssl, TlsHandshake *handshake, const TlsSite *site)
{
    if ((handshake->site != nullptr && handshake->site != site) ||
        (handshake->ticket_site != TICKET_SITE_NONE && handshake->ticket_site != site->index)) {
        handshake->refused = true;
        return -1;
    }
    handshake->site = site;
    return site_apply(ssl, site);
}

static int select_by_name(void *parameter, mbedtls_ssl_context *ssl, const unsigned char *name, size_t length)
{
    const TlsContext *context = (const TlsContext *)parameter;
    TlsHandshake *handshake = (TlsHandshake *)mbedtls_ssl_get_user_data_p(ssl);
    return choose_site(ssl, handshake, tls_site_for_name(context, (const char *)name, length));
}

// Runs after the hello's extensions: without a name, the default site.
static int select_default(mbedtls_ssl_context *ssl)
{
    TlsHandshake *handshake = (TlsHandshake *)mbedtls_ssl_get_user_data_p(ssl);
    if (handshake->site != nullptr)
        return 0;
    return choose_site(ssl, handshake, &tls_context_of(ssl)->sites[0]);
}

void tls_sites_configure(TlsContext *context)
{
    mbedtls_ssl_conf_set_user_data_p(&context->config, context);
    mbedtls_ssl_conf_cert_cb(&context->config, select_default);
    if (context->name_count > 0)
        mbedtls_ssl_conf_sni(&context->config, select_by_name, context);
}

bool tls_handshake_consistent(const TlsContext *context, const TlsHandshake *handshake)
{
    if (handshake->refused)
        return false;
    const TlsSite *site = tls_handshake_site(context, handshake);
    return handshake->ticket_site == TICKET_SITE_NONE || handshake->ticket_site == site->index;
}
