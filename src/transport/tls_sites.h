// Choosing a site's certificate by the name the client sends (SNI), the same for both engines
// and both TLS versions, and keeping session tickets to the site that issued them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mbedtls/ssl.h>

#include "transport/tls_context.h"

// No ticket was accepted in the handshake.
constexpr int32_t TICKET_SITE_NONE = -1;

// What one handshake has chosen so far; the TLS session's user data while it runs.
struct TlsHandshake {
    const TlsSite *site;                 // chosen by the name sent, or the default; nullptr: not yet
    int32_t ticket_site;                 // the site whose ticket the client resumes, or TICKET_SITE_NONE
    bool refused;                        // a rule of the sites failed: the handshake must not succeed
};

// A fresh record, made the user data of ssl.
void tls_handshake_begin(mbedtls_ssl_context *ssl, TlsHandshake *handshake);

// Installs the selection on the context's configuration: the name callback when sites are
// listed, the certificate callback always.
void tls_sites_configure(TlsContext *context);

// The site that lists name (length bytes, any case): an exact name first, then a wildcard of its
// first label; site 0 when none does.
const TlsSite *tls_site_for_name(const TlsContext *context, const char *name, size_t length);

// The context a session was set up with.
const TlsContext *tls_context_of(const mbedtls_ssl_context *ssl);

// The site of a handshake: the one it chose, site 0 before any.
const TlsSite *tls_handshake_site(const TlsContext *context, const TlsHandshake *handshake);

// The calls into a TLS session that may issue or parse a ticket run between these two, so that
// the ticket callbacks, which the library hands no session, know whose handshake it is.
void tls_handshake_enter(TlsHandshake *handshake);
void tls_handshake_leave(void);
TlsHandshake *tls_handshake_current(void);

// Once the handshake is done: whether it may go on as its site. A ticket is only good for the
// site that issued it, a name sent twice (after a HelloRetryRequest) must name the same site.
bool tls_handshake_consistent(const TlsContext *context, const TlsHandshake *handshake);
