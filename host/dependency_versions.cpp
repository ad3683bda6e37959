// The versions of the TLS library and the HTTP parser that this build of the proxy runs with.
#include "host/dependency_versions.h"

#include <llhttp.h>
#include <mbedtls/version.h>

// "Mbed TLS " and the longest version text the library writes, with its terminating NUL.
constexpr size_t MBEDTLS_VERSION_TEXT_SIZE = 18;

std::string dependency_versions()
{
    char mbedtls[MBEDTLS_VERSION_TEXT_SIZE] = {};
    mbedtls_version_get_string_full(mbedtls);
    return std::string(mbedtls) + ", llhttp " + std::to_string(LLHTTP_VERSION_MAJOR) + "." +
           std::to_string(LLHTTP_VERSION_MINOR) + "." + std::to_string(LLHTTP_VERSION_PATCH);
}
