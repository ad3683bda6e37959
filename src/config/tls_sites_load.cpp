// Reads "tls_sites", "tls_sni_host_match" and the client-certificate keys, checking each name
// and the keys that need one another; the files themselves are checked when the TLS context is
// built from them.
#include "config/tls_sites_load.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "config/json_values.h"

// The longest DNS name, in its text form without the final dot.
constexpr size_t DNS_NAME_MAX = 253;
constexpr size_t DNS_LABEL_MAX = 63;

static bool label_char(char c)
{
    return isalnum((unsigned char)c) || c == '-';
}

// Labels of a DNS name; 0 when the text is not one.
static int dns_labels(const char *name, size_t length)
{
    if (length == 0 || length > DNS_NAME_MAX)
        return 0;
    int labels = 0;
    size_t start = 0;
    for (size_t i = 0; i <= length; i++) {
        if (i < length && name[i] != '.') {
            if (!label_char(name[i]))
                return 0;
            continue;
        }
        size_t label = i - start;
        if (label == 0 || label > DNS_LABEL_MAX || name[start] == '-' || name[i - 1] == '-')
            return 0;
        labels++;
        start = i + 1;
    }
    return labels;
}

bool server_name_is_valid(const char *name, size_t length)
{
    if (length >= 2 && name[0] == '*' && name[1] == '.')
        return dns_labels(name + 2, length - 2) >= 2;
    return dns_labels(name, length) > 0;
}

// A string member of object into out (capacity bytes); absent, out is left empty. False for a
// value that is no string or does not fit.
static bool read_path(const char *text, const JsonToken *tokens, int32_t count, int32_t object, const char *key,
                      char *out, size_t capacity)
{
    out[0] = '\0';
    int32_t value = json_find_key(text, tokens, count, object, key);
    if (value == -1)
        return true;
    const JsonToken *token = &tokens[value];
    if (token->type != JSON_STRING || (size_t)(token->end - token->start) >= capacity || token->end == token->start)
        return false;
    json_copy_text(text, token, out, capacity);
    return true;
}

// The messages of the client-certificate keys, of the top level or of site number site.
enum ClientKeyError { CLIENT_PATHS, CLIENT_MODE, CLIENT_NEEDS_CA, CLIENT_CRL_NEEDS_CA };

static void client_key_error(ClientKeyError error, int32_t site)
{
    if (site < 0) {
        if (error == CLIENT_PATHS)
            set_error("tls_client_ca and tls_client_crl must be file paths");
        else if (error == CLIENT_MODE)
            set_error("tls_client_auth must be required, optional or none");
        else if (error == CLIENT_NEEDS_CA)
            set_error("tls_client_auth needs tls_client_ca");
        else
            set_error("tls_client_crl needs tls_client_ca");
        return;
    }
    if (error == CLIENT_PATHS)
        set_error("tls_sites[%d]: tls_client_ca and tls_client_crl must be file paths", site);
    else if (error == CLIENT_MODE)
        set_error("tls_sites[%d]: tls_client_auth must be required, optional or none", site);
    else if (error == CLIENT_NEEDS_CA)
        set_error("tls_sites[%d]: tls_client_auth needs tls_client_ca", site);
    else
        set_error("tls_sites[%d]: tls_client_crl needs tls_client_ca", site);
}

// The mode named by the value token, or -1.
static int32_t client_mode(const char *text, const JsonToken *token)
{
    static const char *const MODES[] = {"none", "optional", "required"};
    static_assert(TLS_CLIENT_AUTH_NONE == 0 && TLS_CLIENT_AUTH_OPTIONAL == 1 && TLS_CLIENT_AUTH_REQUIRED == 2,
                  "the modes in their order");
    char mode[16];
    json_copy_text(text, token, mode, sizeof mode);
    for (int32_t i = 0; i < 3; i++) {
        if (token->type == JSON_STRING && strcmp(mode, MODES[i]) == 0)
            return i;
    }
    return -1;
}

// The client-certificate keys of the object at index object: the top level (site -1) or site
// number site.
static bool load_client_auth(const char *text, const JsonToken *tokens, int32_t count, int32_t object, int32_t site,
                             TlsClientAuthSettings *client)
{
    if (!read_path(text, tokens, count, object, "tls_client_ca", client->ca_path, sizeof client->ca_path) ||
        !read_path(text, tokens, count, object, "tls_client_crl", client->crl_path, sizeof client->crl_path)) {
        client_key_error(CLIENT_PATHS, site);
        return false;
    }
    int32_t value = json_find_key(text, tokens, count, object, "tls_client_auth");
    client->given = value != -1 || client->ca_path[0] != '\0';
    // A CA without a mode asks for the stricter one.
    client->mode = client->ca_path[0] != '\0' ? TLS_CLIENT_AUTH_REQUIRED : TLS_CLIENT_AUTH_NONE;
    if (value != -1) {
        client->mode = client_mode(text, &tokens[value]);
        if (client->mode == -1) {
            client_key_error(CLIENT_MODE, site);
            return false;
        }
    }
    if (client->mode != TLS_CLIENT_AUTH_NONE && client->ca_path[0] == '\0') {
        client_key_error(CLIENT_NEEDS_CA, site);
        return false;
    }
    if (client->crl_path[0] != '\0' && client->ca_path[0] == '\0') {
        client_key_error(CLIENT_CRL_NEEDS_CA, site);
        return false;
    }
    return true;
}

// Whether name is listed already by a site before it or earlier in its own list.
static bool name_listed(const Settings *settings, const TlsSiteSettings *site, const char *name)
{
    for (const TlsSiteSettings *other = settings->tls_sites; other <= site; other++) {
        for (int32_t n = 0; n < other->name_count; n++) {
            if (strcmp(other->names[n], name) == 0)
                return true;
        }
    }
    return false;
}

static bool load_names(const char *text, const JsonToken *tokens, int32_t count, int32_t object, int32_t index,
                       const Settings *settings, TlsSiteSettings *site)
{
    int32_t list = json_find_key(text, tokens, count, object, "server_names");
    if (list == -1 || tokens[list].type != JSON_ARRAY || tokens[list].size == 0) {
        set_error("tls_sites[%d]: server_names must be a non-empty array of names", index);
        return false;
    }
    if (tokens[list].size > TLS_SITE_NAMES_MAX) {
        set_error("tls_sites[%d]: more than %d server_names", index, TLS_SITE_NAMES_MAX);
        return false;
    }
    for (int32_t i = list + 1; i < count && site->name_count < tokens[list].size; i++) {
        if (tokens[i].parent != list)
            continue;
        const JsonToken *token = &tokens[i];
        size_t length = (size_t)(token->end - token->start);
        char name[ROUTE_HOST_SIZE];
        json_copy_text(text, token, name, sizeof name);
        if (token->type != JSON_STRING || length >= sizeof name || !server_name_is_valid(name, length)) {
            set_error("tls_sites[%d]: malformed server name %s", index, name);
            return false;
        }
        for (char *c = name; *c != '\0'; c++)
            *c = (char)tolower((unsigned char)*c);
        if (name_listed(settings, site, name)) {
            set_error("tls_sites[%d]: server name %s is listed twice", index, name);
            return false;
        }
        strcpy(site->names[site->name_count++], name);
    }
    return true;
}

static bool load_site(const char *text, const JsonToken *tokens, int32_t count, int32_t object, int32_t index,
                      const Settings *settings, TlsSiteSettings *site)
{
    if (!load_names(text, tokens, count, object, index, settings, site))
        return false;
    if (!read_path(text, tokens, count, object, "tls_cert", site->cert_path, sizeof site->cert_path) ||
        !read_path(text, tokens, count, object, "tls_key", site->key_path, sizeof site->key_path) ||
        site->cert_path[0] == '\0' || site->key_path[0] == '\0') {
        set_error("tls_sites[%d]: tls_cert and tls_key required", index);
        return false;
    }
    return load_client_auth(text, tokens, count, object, index, &site->client);
}

static_assert(TLS_SITE_MAX == 64, "update the message");

static bool load_sites(const char *text, const JsonToken *tokens, int32_t count, int32_t list, Settings *settings)
{
    if (tokens[list].type != JSON_ARRAY || tokens[list].size < 1 || tokens[list].size > TLS_SITE_MAX) {
        set_error("tls_sites must be an array of 1 to 64 sites");
        return false;
    }
    if (!settings->listen.tls_enabled) {
        set_error("tls_sites needs tls_cert and tls_key (the certificate for other names)");
        return false;
    }
    settings->tls_sites = (TlsSiteSettings *)calloc((size_t)tokens[list].size, sizeof *settings->tls_sites);
    if (settings->tls_sites == nullptr) {
        set_error("settings allocation failed");
        return false;
    }
    for (int32_t i = list + 1; i < count && settings->tls_site_count < tokens[list].size; i++) {
        if (tokens[i].parent != list)
            continue;
        int32_t index = settings->tls_site_count;
        if (tokens[i].type != JSON_OBJECT) {
            set_error("tls_sites[%d] must be an object", index);
            return false;
        }
        if (!load_site(text, tokens, count, i, index, settings, &settings->tls_sites[index]))
            return false;
        settings->tls_site_count++;
    }
    return true;
}

static bool load_host_match(const char *text, const JsonToken *tokens, int32_t count, Settings *settings)
{
    int32_t value = json_find_key(text, tokens, count, 0, "tls_sni_host_match");
    if (value == -1)
        return true;
    char flag[8];
    json_copy_text(text, &tokens[value], flag, sizeof flag);
    bool valid = tokens[value].type == JSON_PRIMITIVE && (strcmp(flag, "true") == 0 || strcmp(flag, "false") == 0);
    if (!valid) {
        set_error("tls_sni_host_match must be true or false");
        return false;
    }
    settings->tls_sni_host_match = strcmp(flag, "true") == 0;
    if (settings->tls_sni_host_match && (!settings->listen.tls_enabled || !settings->per_request)) {
        set_error("tls_sni_host_match needs TLS (tls_cert) and per_request");
        return false;
    }
    return true;
}

bool tls_sites_load(const char *text, const JsonToken *tokens, int32_t count, Settings *settings)
{
    if (!load_client_auth(text, tokens, count, 0, -1, &settings->tls_client))
        return false;
    if (settings->tls_client.given && !settings->listen.tls_enabled) {
        set_error("tls_client_ca needs TLS (tls_cert)");
        return false;
    }
    int32_t list = json_find_key(text, tokens, count, 0, "tls_sites");
    if (list != -1 && !load_sites(text, tokens, count, list, settings))
        return false;
    settings->tls_client_keys = settings->tls_client.ca_path[0] != '\0';
    for (int32_t i = 0; i < settings->tls_site_count; i++) {
        if (settings->tls_sites[i].client.ca_path[0] != '\0')
            settings->tls_client_keys = 1;
    }
    return load_host_match(text, tokens, count, settings);
}
