// SHA-256 digests of test payloads, with Mbed TLS.
#include "support/digest.h"

#include <stdio.h>

#include <string>

#include <mbedtls/sha256.h>

std::string sha256_hex(const std::string &data)
{
    unsigned char digest[32];
    mbedtls_sha256((const unsigned char *)data.data(), data.size(), digest, 0);
    char hex[65];
    for (int i = 0; i < 32; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 64);
}
