// Session tickets from the TLS library's ticket module, sealed with keys that exist only in
// this process's memory. With several sites or client certificates every site seals with keys
// of its own and a ticket names its site in its first byte: a ticket resumes a session on the
// site that issued it or not at all, and a site that checks client certificates issues none
// that can be used, so that every session of it verifies the certificate afresh.
#include "transport/tls_tickets.h"

#include <mbedtls/ssl_ticket.h>

#include "core/proxy_state.h"
#include "transport/tls_context.h"
#include "transport/tls_sites.h"

// The first byte of a ticket of a site that issues none that resumes.
constexpr unsigned char TICKET_UNUSABLE = 0xff;
static_assert(TLS_SITE_MAX < TICKET_UNUSABLE, "a site index fits the ticket's first byte");

static bool site_tickets_setup(TlsSite *site)
{
    // The ticket module draws its keys from the shared generator, which it locks for that.
    // AES-256-GCM: tickets are sealed at least as strongly as any suite the library offers.
    int result = mbedtls_ssl_ticket_setup(&site->tickets, mbedtls_ctr_drbg_random, &g.drbg, MBEDTLS_CIPHER_AES_256_GCM,
                                          TLS_TICKET_LIFETIME_S);
    if (result != 0) {
        set_error("session ticket keys failed (-0x%04x)", (unsigned int)-result);
        return false;
    }
    site->has_tickets = 1;
    return true;
}

static int site_ticket_write(void *parameter, const mbedtls_ssl_session *session, unsigned char *start,
                             const unsigned char *end, size_t *length, uint32_t *lifetime)
{
    const TlsContext *context = (const TlsContext *)parameter;
    TlsHandshake *handshake = tls_handshake_current();
    if (end - start < 1)
        return MBEDTLS_ERR_SSL_BUFFER_TOO_SMALL;
    TlsSite *site = handshake != nullptr ? const_cast<TlsSite *>(tls_handshake_site(context, handshake)) : nullptr;
    if (site == nullptr || !site->has_tickets) {
        // A lifetime of 0 tells a TLS 1.3 client to drop the ticket at once.
        start[0] = TICKET_UNUSABLE;
        *length = 1;
        *lifetime = 0;
        return 0;
    }
    start[0] = (unsigned char)site->index;
    int result = mbedtls_ssl_ticket_write(&site->tickets, session, start + 1, end, length, lifetime);
    if (result == 0)
        *length += 1;
    return result;
}

// A ticket opens only with the keys of the site it names, and only on that site: when the name
// came before the ticket, another site's ticket gives a full handshake; when it comes after, the
// name callback refuses the site the ticket does not belong to.
static int site_ticket_parse(void *parameter, mbedtls_ssl_session *session, unsigned char *buf, size_t length)
{
    const TlsContext *context = (const TlsContext *)parameter;
    TlsHandshake *handshake = tls_handshake_current();
    if (handshake == nullptr || length < 1 || buf[0] >= context->site_count)
        return MBEDTLS_ERR_SSL_INVALID_MAC;
    TlsSite *site = &context->sites[buf[0]];
    if (!site->has_tickets || (handshake->site != nullptr && handshake->site != site))
        return MBEDTLS_ERR_SSL_INVALID_MAC;
    int result = mbedtls_ssl_ticket_parse(&site->tickets, session, buf + 1, length - 1);
    if (result == 0)
        handshake->ticket_site = site->index;
    return result;
}

bool tls_tickets_init(TlsContext *context)
{
    bool per_site = context->site_count > 1 || context->sites[0].client_auth != TLS_CLIENT_AUTH_NONE;
    if (!per_site) {
        if (!site_tickets_setup(&context->sites[0]))
            return false;
        mbedtls_ssl_conf_session_tickets_cb(&context->config, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse,
                                            &context->sites[0].tickets);
        return true;
    }
    for (int32_t i = 0; i < context->site_count; i++) {
        if (context->sites[i].client_auth == TLS_CLIENT_AUTH_NONE && !site_tickets_setup(&context->sites[i]))
            return false;
    }
    mbedtls_ssl_conf_session_tickets_cb(&context->config, site_ticket_write, site_ticket_parse, context);
    return true;
}

void tls_tickets_free(TlsContext *context)
{
    for (int32_t i = 0; i < context->site_count; i++)
        mbedtls_ssl_ticket_free(&context->sites[i].tickets);
}
