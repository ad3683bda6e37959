// The client's certificate after the handshake: the site's rules applied by the proxy itself,
// not left to the library's mode alone (a resumed session or a retried hello may carry another
// site's mode), and the facts the backend gets.
#include "transport/tls_peer.h"

#include <stdio.h>
#include <string.h>

#include <mbedtls/oid.h>
#include <mbedtls/sha256.h>

// Attributes of one distinguished name at most; a longer one is refused, not cut.
constexpr int DN_ATTRIBUTES_MAX = 64;
constexpr size_t OID_TEXT_SIZE = 64;

void tls_peer_clear(TlsPeer *peer)
{
    peer->context = nullptr;
    peer->site = nullptr;
    peer->verified = false;
    peer->subject[0] = '\0';
    peer->sha256[0] = '\0';
}

// Appends length bytes; false when they do not fit with the NUL.
static bool put(char *out, size_t capacity, size_t *used, const char *text, size_t length)
{
    if (*used + length >= capacity)
        return false;
    memcpy(out + *used, text, length);
    *used += length;
    return true;
}

static bool put_value(char *out, size_t capacity, size_t *used, const mbedtls_asn1_buf *value)
{
    static const char SPECIAL[] = ",+\"\\<>;=";
    for (size_t i = 0; i < value->len; i++) {
        unsigned char c = value->p[i];
        bool edge_space = c == ' ' && (i == 0 || i + 1 == value->len);
        char escaped[4];
        size_t length = 1;
        escaped[0] = (char)c;
        if (c < 0x20 || c >= 0x7f) {
            snprintf(escaped, sizeof escaped, "\\%02X", c);
            length = 3;
        } else if (strchr(SPECIAL, c) != nullptr || edge_space || (c == '#' && i == 0)) {
            escaped[0] = '\\';
            escaped[1] = (char)c;
            length = 2;
        }
        if (!put(out, capacity, used, escaped, length))
            return false;
    }
    return true;
}

static bool put_attribute(char *out, size_t capacity, size_t *used, const mbedtls_x509_name *attribute)
{
    const char *short_name = nullptr;
    char oid[OID_TEXT_SIZE];
    if (mbedtls_oid_get_attr_short_name(&attribute->oid, &short_name) != 0) {
        if (mbedtls_oid_get_numeric_string(oid, sizeof oid, &attribute->oid) < 0)
            return false;
        short_name = oid;
    }
    return put(out, capacity, used, short_name, strlen(short_name)) && put(out, capacity, used, "=", 1) &&
           put_value(out, capacity, used, &attribute->val);
}

size_t tls_name_text(const mbedtls_x509_name *name, char *out, size_t capacity)
{
    // The certificate lists the RDNs from the root of the tree; the text begins with the last.
    const mbedtls_x509_name *attributes[DN_ATTRIBUTES_MAX];
    int count = 0;
    for (; name != nullptr && name->oid.p != nullptr; name = name->next) {
        if (count == DN_ATTRIBUTES_MAX)
            return 0;
        attributes[count++] = name;
    }
    size_t used = 0;
    int end = count;
    while (end > 0) {
        // The attributes of one RDN are those joined to the one before them.
        int start = end - 1;
        while (start > 0 && attributes[start - 1]->MBEDTLS_PRIVATE(next_merged))
            start--;
        if (used > 0 && !put(out, capacity, &used, ",", 1))
            return 0;
        for (int i = start; i < end; i++) {
            if ((i > start && !put(out, capacity, &used, "+", 1)) || !put_attribute(out, capacity, &used, attributes[i]))
                return 0;
        }
        end = start;
    }
    if (used == 0)
        return 0;
    out[used] = '\0';
    return used;
}

static bool fingerprint(const mbedtls_x509_crt *cert, char *out)
{
    unsigned char digest[32];
    if (mbedtls_sha256(cert->raw.p, cert->raw.len, digest, 0) != 0)
        return false;
    for (size_t i = 0; i < sizeof digest; i++)
        snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return true;
}

bool tls_peer_take(mbedtls_ssl_context *ssl, const TlsHandshake *handshake, TlsPeer *peer)
{
    const TlsContext *context = tls_context_of(ssl);
    tls_peer_clear(peer);
    if (!tls_handshake_consistent(context, handshake))
        return false;
    peer->context = context;
    peer->site = tls_handshake_site(context, handshake);
    if (peer->site->client_auth == TLS_CLIENT_AUTH_NONE)
        return true;
    const mbedtls_x509_crt *cert = mbedtls_ssl_get_peer_cert(ssl);
    if (cert == nullptr)
        return peer->site->client_auth == TLS_CLIENT_AUTH_OPTIONAL;
    // Optional means verified when sent: a certificate that fails is refused in either mode.
    if (mbedtls_ssl_get_verify_result(ssl) != 0)
        return false;
    if (tls_name_text(&cert->subject, peer->subject, sizeof peer->subject) == 0 || !fingerprint(cert, peer->sha256))
        return false;
    peer->verified = true;
    return true;
}
