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

/* No self-test code: with it the library counts every field multiplication and point operation
 * of its elliptic-curve code in process-wide counters (for its own timing self-test), which
 * every thread writes, so handshakes on several workers of one process took a line of memory
 * from each other thousands of times each: 4 workers' ECDSA handshakes cost about half as much
 * CPU again as one's. No part of the proxy calls a self-test. */
#undef MBEDTLS_SELF_TEST
