// Session tickets from the TLS library's ticket module, sealed with keys that exist only in
// this process's memory.
#include "transport/tls_tickets.h"

#include <mbedtls/ssl_ticket.h>

#include "transport/tls_context.h"
#include "core/proxy_state.h"

bool tls_tickets_init(TlsContext *context)
{
    // The ticket module draws its keys from the shared generator, which it locks for that.
    // AES-256-GCM: tickets are sealed at least as strongly as any suite the library offers.
    int result = mbedtls_ssl_ticket_setup(&context->tickets, mbedtls_ctr_drbg_random, &g.drbg, MBEDTLS_CIPHER_AES_256_GCM,
                                          TLS_TICKET_LIFETIME_S);
    if (result != 0) {
        set_error("session ticket keys failed (-0x%04x)", (unsigned int)-result);
        return false;
    }
    mbedtls_ssl_conf_session_tickets_cb(&context->config, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse,
                                        &context->tickets);
    return true;
}

void tls_tickets_free(TlsContext *context)
{
    mbedtls_ssl_ticket_free(&context->tickets);
}
