// Session tickets for TLS 1.2 and TLS 1.3 resumption ("tls_session_tickets"): the ticket keys
// live in each TLS context, in memory only, as long as the context.
#pragma once

struct TlsContext;

// How long a ticket may be used, in seconds; also how long one ticket key stays the one that new
// tickets are sealed with. The library then makes the next key from the random generator and
// keeps the previous one for the tickets it sealed, so no key is in use for more than twice this.
constexpr unsigned int TLS_TICKET_LIFETIME_S = 7200;

// Makes the first ticket key from the random generator and turns tickets on in the server
// configuration. False, with the reason in g_err, when the key cannot be made.
bool tls_tickets_init(TlsContext *context);

// Wipes the ticket keys. Safe on a context that tls_tickets_init never set up.
void tls_tickets_free(TlsContext *context);
