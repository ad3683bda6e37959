// Reads the "tls_ciphersuites" list of Mbed TLS suite names into suite numbers.
#include "config/suite_list.h"

#include <mbedtls/ssl.h>

#include "config/json_values.h"
#include "core/proxy_state.h"

// Longer than any suite name the library knows; a longer text is cut and then not found.
constexpr size_t SUITE_NAME_SIZE = 128;

bool suite_list_load(const char *text, const JsonToken *tokens, int32_t count, int32_t value, int *suites)
{
    if (tokens[value].type != JSON_ARRAY) {
        set_error("tls_ciphersuites must be an array of suite names");
        return false;
    }
    int32_t found = 0;
    for (int32_t i = value + 1; i < count; i++) {
        if (tokens[i].parent != value)
            continue;
        if (tokens[i].type != JSON_STRING) {
            set_error("tls_ciphersuites must be an array of suite names");
            return false;
        }
        if (found == TLS_SUITE_MAX) {
            set_error("tls_ciphersuites: more than %d suites", TLS_SUITE_MAX);
            return false;
        }
        char name[SUITE_NAME_SIZE];
        json_copy_text(text, &tokens[i], name, sizeof name);
        int suite = mbedtls_ssl_get_ciphersuite_id(name);
        if (suite == 0) {
            set_error("tls_ciphersuites: unknown suite %s", name);
            return false;
        }
        suites[found++] = suite;
    }
    if (found == 0) {
        set_error("tls_ciphersuites names no suite");
        return false;
    }
    suites[found] = 0;
    return true;
}
