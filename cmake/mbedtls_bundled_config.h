/* Additions to Mbed TLS's default configuration for the bundled build (-DQUORVEL_MBEDTLS=bundled),
 * read after include/mbedtls/mbedtls_config.h of the source tree.
 *
 * What Debian's packages add to the defaults (debian/rules of the same source package), so the
 * bundled library offers what the system package offers: */
#define MBEDTLS_DEPRECATED_WARNING
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_PTHREAD
#define MBEDTLS_CMAC_C
#define MBEDTLS_SSL_DTLS_SRTP
/* and, since 3.6.7-3, on the compiler's command line (DEB_CFLAGS_MAINT_APPEND), the generic
 * byte-wise loads instead of the unaligned-access ones that Debian found miscompiled: */
#define MBEDTLS_ALIGNMENT_DISABLE_EFFICENT_UNALIGNED_ACCESS

/* And the one change for speed: X25519 shared secrets from the formally verified Everest code
 * (HACL*), about four times faster on x86-64 than the generic elliptic-curve code, which every
 * TLS 1.3 handshake with an X25519 key share and every TLS 1.2 ECDHE-X25519 handshake uses. */
#define MBEDTLS_ECDH_VARIANT_EVEREST_ENABLED
