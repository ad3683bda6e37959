// The keys of several sites on one TLS port ("tls_sites", "tls_sni_host_match") and of client
// certificates ("tls_client_ca", "tls_client_auth", "tls_client_crl", top level and per site).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "config/json_tokenizer.h"
#include "core/proxy_state.h"

// Whether name (length bytes) is a server name a site may list: a DNS name of letters, digits
// and hyphens in labels of 1 to 63 bytes, at most 253 bytes in all, or "*." and such a name of
// at least two labels. Any case; the site keeps it in lower case.
bool server_name_is_valid(const char *name, size_t length);

// Reads the keys into settings (TLS on or off as the document says; tls_sites is allocated
// when given). False with the message set; what was allocated is freed with the settings.
bool tls_sites_load(const char *text, const JsonToken *tokens, int32_t count, Settings *settings);
