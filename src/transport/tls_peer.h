// What a finished handshake tells about the client: the site its name chose and, where the
// site checks them, its verified certificate's subject and fingerprint for the backend.
#pragma once

#include <stddef.h>

#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>

#include "transport/tls_sites.h"

// Room for a subject in RFC 4514 text (longer ones refuse the handshake of a site that needs it)
// and for a SHA-256 fingerprint in lower-case hex.
constexpr size_t TLS_SUBJECT_SIZE = 1024;
constexpr size_t TLS_FINGERPRINT_SIZE = 65;

struct TlsPeer {
    const TlsContext *context;           // the connection's own, from the snapshot of its accept
    const TlsSite *site;                 // nullptr for a plain connection
    bool verified;                       // a client certificate was sent and verified
    char subject[TLS_SUBJECT_SIZE];
    char sha256[TLS_FINGERPRINT_SIZE];
};

// No site and no certificate.
void tls_peer_clear(TlsPeer *peer);

// Once the handshake is done: applies the site's rules (the site and ticket consistent; a
// required certificate sent; a sent one verified, whatever the mode) and fills peer. False when
// the connection must end.
bool tls_peer_take(mbedtls_ssl_context *ssl, const TlsHandshake *handshake, TlsPeer *peer);

// A distinguished name as RFC 4514 text, last RDN first, special characters escaped with a
// backslash and bytes outside printable ASCII as \XX, so that it is safe in a header line. Its
// length, or 0 when it does not fit capacity bytes with the NUL (or is empty).
size_t tls_name_text(const mbedtls_x509_name *name, char *out, size_t capacity);
