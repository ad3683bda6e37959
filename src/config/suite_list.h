// The "tls_ciphersuites" key: Mbed TLS cipher-suite names read into the list of suite numbers
// that the TLS context offers, in the order given.
#pragma once

#include <stdint.h>

#include "config/json_tokenizer.h"

// Reads the array at tokens[value] into suites (TLS_SUITE_MAX + 1 numbers, 0-terminated; the
// limit is the state record's). False, with the reason in g_err, when it is no array of strings, is empty or too long, or names a
// suite this build of the library does not know.
bool suite_list_load(const char *text, const JsonToken *tokens, int32_t count, int32_t value, int *suites);
