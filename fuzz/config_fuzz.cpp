// libFuzzer target: arbitrary bytes through json_tokenize, config_load and status_render, with
// the invariants each of them promises checked on every input.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/config_load.h"
#include "config/json_tokenizer.h"
#include "control/status_report.h"
#include "core/proxy_state.h"

namespace {

constexpr unsigned char GUARD = 0x5a;

[[noreturn]] void fail(const char *what, int32_t detail)
{
    fprintf(stderr, "invariant broken: %s (%d)\n", what, detail);
    abort();
}

void require(bool ok, const char *what, int32_t detail = 0)
{
    if (!ok)
        fail(what, detail);
}

bool is_guard(const JsonToken &token)
{
    const unsigned char *bytes = (const unsigned char *)&token;
    for (size_t i = 0; i < sizeof token; i++) {
        if (bytes[i] != GUARD)
            return false;
    }
    return true;
}

// Tokenizes into exactly capacity heap slots, so that ASan sees any write past them.
int32_t tokenize_exact(const uint8_t *data, uint32_t length, uint32_t capacity, JsonToken **out)
{
    JsonToken *tokens = (JsonToken *)malloc((capacity ? capacity : 1) * sizeof(JsonToken));
    memset(tokens, GUARD, (capacity ? capacity : 1) * sizeof(JsonToken));
    int32_t count = json_tokenize((const char *)data, length, tokens, capacity);
    require(count >= -1 && count <= (int32_t)capacity, "count out of range", count);
    if (count >= 0) {
        for (uint32_t i = (uint32_t)count; i < capacity; i++)
            require(is_guard(tokens[i]), "slot past the filled ones written", (int32_t)i);
    }
    *out = tokens;
    return count;
}

bool is_container(const JsonToken &t)
{
    return t.type == JSON_OBJECT || t.type == JSON_ARRAY;
}

bool descends_from(const JsonToken *tokens, int32_t i, int32_t ancestor)
{
    for (int32_t p = tokens[i].parent; p != -1; p = tokens[p].parent) {
        if (p == ancestor)
            return true;
    }
    return false;
}

// Ranges nest: a token that begins inside an earlier one begins inside a container, ends inside
// it too and hangs below it; a value comes after its key.
void check_nesting(const JsonToken *tokens, int32_t i)
{
    const JsonToken &t = tokens[i];
    for (int32_t j = 0; j < i; j++) {
        const JsonToken &outer = tokens[j];
        if (t.start < outer.end)
            require(is_container(outer) && t.end < outer.end && descends_from(tokens, i, j),
                    "token overlaps an earlier one or is not below the container around it", i);
    }
    if (t.parent != -1 && !is_container(tokens[t.parent]))
        require(t.start > tokens[t.parent].end, "value before its key", i);
}

bool ends_primitive(uint8_t c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ':' || c == ']' || c == '}';
}

bool is_hex(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Offset of the quotation mark that closes the string whose text starts at start, stepping over
// escapes, each of which must be one of the nine forms; -1 at a malformed escape.
int32_t string_body_closes_at(const uint8_t *data, uint32_t scanned, int32_t start)
{
    int32_t k = start;
    while ((uint32_t)k < scanned && data[k] != '"') {
        if (data[k] != '\\') {
            k++;
            continue;
        }
        if ((uint32_t)k + 1 >= scanned)
            return -1;
        uint8_t kind = data[k + 1];
        if (kind == 'u') {
            for (int32_t h = 2; h < 6; h++) {
                if ((uint32_t)(k + h) >= scanned || !is_hex(data[k + h]))
                    return -1;
            }
            k += 6;
        } else if (strchr("\"/\\bfnrt", kind) != nullptr && kind != '\0') {
            k += 2;
        } else {
            return -1;
        }
    }
    return (uint32_t)k < scanned ? k : -1;
}

// What a successful tokenization must look like, checked against the input bytes.
void check_tokens(const uint8_t *data, uint32_t scanned, const JsonToken *tokens, int32_t count)
{
    for (int32_t i = 0; i < count; i++) {
        const JsonToken &t = tokens[i];
        require(t.type == JSON_OBJECT || t.type == JSON_ARRAY || t.type == JSON_STRING || t.type == JSON_PRIMITIVE,
                "bad type", i);
        require(t.start >= 0 && t.start <= t.end && (uint32_t)t.end <= scanned, "bad range", i);
        require(t.parent >= -1 && t.parent < i, "parent not before child", i);
        if (i > 0)
            require(t.start > tokens[i - 1].start, "tokens out of text order", i);
        int32_t children = 0;
        for (int32_t j = i + 1; j < count; j++)
            children += tokens[j].parent == i;
        require(t.size == children, "size differs from the number of children", i);
        check_nesting(tokens, i);
        switch (t.type) {
        case JSON_OBJECT:
        case JSON_ARRAY:
            require(t.end - t.start >= 2, "container shorter than its brackets", i);
            require(data[t.start] == (uint8_t)(t.type == JSON_OBJECT ? '{' : '['), "container opener", i);
            require(data[t.end - 1] == (uint8_t)(t.type == JSON_OBJECT ? '}' : ']'), "container closer", i);
            break;
        case JSON_STRING:
            require(t.start >= 1 && data[t.start - 1] == '"' && (uint32_t)t.end < scanned && data[t.end] == '"',
                    "string not between quotation marks", i);
            require(string_body_closes_at(data, scanned, t.start) == t.end, "string ends before or after its quotation mark", i);
            break;
        default:
            require(t.end > t.start, "empty primitive", i);
            for (int32_t k = t.start; k < t.end; k++)
                require(data[k] >= 0x20 && data[k] <= 0x7e, "unprintable byte in a primitive", k);
            require((uint32_t)t.end == scanned || ends_primitive(data[t.end]), "primitive not ended by a terminator", i);
            break;
        }
    }
}

// Tokens of two calls are the same when every field of every filled slot is.
bool same_tokens(const JsonToken *a, const JsonToken *b, int32_t count)
{
    return memcmp(a, b, (size_t)count * sizeof(JsonToken)) == 0;
}

// Swaps each white-space byte outside the strings for another kind of white space; the token
// array must not change, nor may a text that ends at a NUL byte differ from its length.
void check_variants(const uint8_t *data, uint32_t scanned, const JsonToken *tokens, int32_t count)
{
    uint8_t *variant = (uint8_t *)malloc(scanned + 1);
    memcpy(variant, data, scanned);
    variant[scanned] = '\0';
    static const uint8_t SPACES[] = {' ', '\t', '\n', '\r'};
    for (uint32_t k = 0; k < scanned; k++) {
        bool inside = false;
        for (int32_t i = 0; i < count && !inside; i++)
            inside = tokens[i].type == JSON_STRING && (int32_t)k >= tokens[i].start && (int32_t)k < tokens[i].end;
        if (inside)
            continue;
        for (size_t s = 0; s < sizeof SPACES; s++) {
            if (variant[k] == SPACES[s]) {
                variant[k] = SPACES[(s + 1 + k % 3) % sizeof SPACES];
                break;
            }
        }
    }
    JsonToken *again = nullptr;
    require(tokenize_exact(variant, scanned + 1, (uint32_t)count, &again) == count && same_tokens(tokens, again, count),
            "other white space gives other tokens");
    free(again);
    free(variant);
}

// A strict reader of one JSON value, written apart from the tokenizer for the comparison:
// objects of "key": value members and arrays of values, both comma-separated, strings with the
// nine escapes, and words of letters, digits, '+', '-' and '.' for numbers and literals. For a
// text that it accepts the token array is fully determined: a key hangs below its object, a
// value below its key, an element below its array.
constexpr int32_t REFERENCE_DEPTH_MAX = 64;

struct Reference {
    const uint8_t *data;
    uint32_t end;
    uint32_t pos;
    int32_t count;                          // tokens found, also past the capacity
    JsonToken tokens[JSON_MAX_TOKENS];
};

int32_t reference_emit(Reference *r, int32_t type, int32_t start, int32_t end, int32_t parent)
{
    int32_t index = r->count++;
    if (parent != -1 && parent < (int32_t)JSON_MAX_TOKENS)
        r->tokens[parent].size++;
    if (index < (int32_t)JSON_MAX_TOKENS)
        r->tokens[index] = JsonToken{type, start, end, 0, parent};
    return index;
}

void reference_skip_space(Reference *r)
{
    while (r->pos < r->end && strchr(" \t\n\r", r->data[r->pos]) != nullptr && r->data[r->pos] != '\0')
        r->pos++;
}

bool reference_at(const Reference *r, uint8_t c)
{
    return r->pos < r->end && r->data[r->pos] == c;
}

bool reference_string(Reference *r, int32_t parent, int32_t *index)
{
    if (!reference_at(r, '"'))
        return false;
    int32_t start = (int32_t)r->pos + 1;
    int32_t close = string_body_closes_at(r->data, r->end, start);
    if (close < 0)
        return false;
    *index = reference_emit(r, JSON_STRING, start, close, parent);
    r->pos = (uint32_t)close + 1;
    return true;
}

bool is_word_byte(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

void reference_close(Reference *r, int32_t index)
{
    if (index < (int32_t)JSON_MAX_TOKENS)
        r->tokens[index].end = (int32_t)r->pos + 1;
    r->pos++;
}

bool reference_value(Reference *r, int32_t parent, int32_t depth);

// The items of an open object or array up to its closing bracket: "key": value members or
// values, separated by commas.
bool reference_items(Reference *r, int32_t container, bool object, int32_t depth)
{
    for (;;) {
        int32_t parent = container;
        if (object) {
            reference_skip_space(r);
            if (!reference_string(r, container, &parent))
                return false;
            reference_skip_space(r);
            if (!reference_at(r, ':'))
                return false;
            r->pos++;
        }
        if (!reference_value(r, parent, depth))
            return false;
        reference_skip_space(r);
        if (reference_at(r, object ? '}' : ']'))
            return true;
        if (!reference_at(r, ','))
            return false;
        r->pos++;
    }
}

bool reference_value(Reference *r, int32_t parent, int32_t depth)
{
    if (depth >= REFERENCE_DEPTH_MAX)
        return false;
    reference_skip_space(r);
    if (r->pos >= r->end)
        return false;
    uint8_t c = r->data[r->pos];
    if (c == '{' || c == '[') {
        bool object = c == '{';
        int32_t index = reference_emit(r, object ? JSON_OBJECT : JSON_ARRAY, (int32_t)r->pos, -1, parent);
        r->pos++;
        reference_skip_space(r);
        if (!reference_at(r, object ? '}' : ']') && !reference_items(r, index, object, depth + 1))
            return false;
        reference_close(r, index);
        return true;
    }
    if (c == '"') {
        int32_t index = -1;
        return reference_string(r, parent, &index);
    }
    uint32_t first = r->pos;
    while (r->pos < r->end && is_word_byte(r->data[r->pos]))
        r->pos++;
    if (r->pos == first)
        return false;
    reference_emit(r, JSON_PRIMITIVE, (int32_t)first, (int32_t)r->pos, parent);
    return true;
}

// Well-formed texts give exactly the reader's tokens, or fail when they need more than the
// capacity.
void check_against_reference(const uint8_t *data, uint32_t scanned, const JsonToken *tokens, int32_t count)
{
    Reference *r = (Reference *)calloc(1, sizeof(Reference));
    r->data = data;
    r->end = scanned;
    bool accepted = reference_value(r, -1, 0);
    reference_skip_space(r);
    if (accepted && r->pos == r->end) {
        if (r->count > (int32_t)JSON_MAX_TOKENS)
            require(count == -1, "more tokens than slots accepted", r->count);
        else
            require(count == r->count && same_tokens(tokens, r->tokens, count), "well-formed text tokenized otherwise",
                    count);
    }
    free(r);
}

void check_tokenizer(const uint8_t *data, size_t size)
{
    uint32_t length = (uint32_t)size;
    uint32_t scanned = (uint32_t)strnlen((const char *)data, size);
    JsonToken *tokens = nullptr;
    int32_t count = tokenize_exact(data, length, JSON_MAX_TOKENS, &tokens);
    if (count >= 0) {
        check_tokens(data, scanned, tokens, count);
        check_variants(data, scanned, tokens, count);
    }
    check_against_reference(data, scanned, tokens, count);
    free(tokens);
    if (count <= 0)
        return;
    // The same text needs exactly count slots: it fits count and fails with one fewer.
    JsonToken *exact = nullptr;
    require(tokenize_exact(data, length, (uint32_t)count, &exact) == count, "fails with exactly enough slots", count);
    free(exact);
    JsonToken *short_of_one = nullptr;
    require(tokenize_exact(data, length, (uint32_t)count - 1, &short_of_one) == -1, "fits one slot fewer", count);
    free(short_of_one);
}

bool within(const char *text, size_t capacity)
{
    return strnlen(text, capacity) < capacity;
}

// The messages of the sites and client-certificate keys: the top level's, and a site's with its
// number before them.
bool is_sites_message(const char *message)
{
    static const char *const TOP[] = {
        "tls_sites must be an array of 1 to 64 sites",
        "tls_sites needs tls_cert and tls_key (the certificate for other names)",
        "tls_client_ca and tls_client_crl must be file paths",
        "tls_client_auth must be required, optional or none",
        "tls_client_auth needs tls_client_ca",
        "tls_client_crl needs tls_client_ca",
        "tls_client_ca needs TLS (tls_cert)",
        "tls_sni_host_match must be true or false",
        "tls_sni_host_match needs TLS (tls_cert) and per_request",
        "settings allocation failed",
    };
    static const char *const SITE[] = {
        "server_names must be a non-empty array of names", "more than 32 server_names",
        "tls_cert and tls_key required", "tls_client_ca and tls_client_crl must be file paths",
        "tls_client_auth must be required, optional or none", "tls_client_auth needs tls_client_ca",
        "tls_client_crl needs tls_client_ca",
    };
    for (const char *top : TOP) {
        if (strcmp(message, top) == 0)
            return true;
    }
    int site = -1, used = 0;
    if (sscanf(message, "tls_sites[%d]%n", &site, &used) != 1 || site < 0 || site >= 64)
        return false;
    const char *rest = message + used;
    if (strcmp(rest, " must be an object") == 0)
        return true;
    if (strncmp(rest, ": ", 2) != 0)
        return false;
    rest += 2;
    for (const char *text : SITE) {
        if (strcmp(rest, text) == 0)
            return true;
    }
    // The name as configured follows, or stands inside the message.
    return strncmp(rest, "malformed server name ", 22) == 0 ||
           (strncmp(rest, "server name ", 12) == 0 && strstr(rest, " is listed twice") != nullptr);
}

// The messages of the access log, request id, HTTP/2 and PROXY protocol keys; a route's or a
// target's send_proxy_protocol message names its numbers.
bool is_feature_message(const char *message, int route)
{
    static const char *const TOP[] = {
        "access_log must be an object with a path",
        "access_log path must be a file name of 1 to 511 bytes",
        "access_log format must be combined or json",
        "request_id must be true or false",
        "http2 must be true or false",
        "http2 needs the event engine: set workers",
        "http2 needs per_request: every stream is a routed request",
        "proxy_protocol must be true or false",
        "proxy_protocol_from must be an array of 1 to 32 addresses or address/prefix blocks",
        "proxy_protocol_from needs proxy_protocol",
    };
    for (const char *top : TOP) {
        if (strcmp(message, top) == 0)
            return true;
    }
    int first = -1, second = -1, used = 0;
    if (sscanf(message, "proxy_protocol_from: entry %d is not an address or address/prefix block%n", &first, &used) == 1 &&
        message[used] == '\0')
        return first >= 0 && first < 32;
    // The HTTP/2 limits name their key and range.
    if (strncmp(message, "http2_", 6) == 0 && strstr(message, " must be a whole number from ") != nullptr)
        return true;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "route %d: ", route);
    size_t length = strlen(prefix);
    if (strncmp(message, prefix, length) != 0)
        return false;
    const char *tail = message + length;
    if (strcmp(tail, "send_proxy_protocol must be v1 or v2") == 0)
        return true;
    return sscanf(tail, "target %d: %n", &second, &used) == 1 && used > 0 && second >= 0 && second < TARGET_MAX &&
           strcmp(tail + used, "send_proxy_protocol must be v1 or v2") == 0;
}

// A message of the route keys for several backends, about route number route.
bool is_route_message(const char *message, int route)
{
    static const char *const TAILS[] = {
        "targets and target_ip/target_port are exclusive",
        "targets must be an array of 1 to 16 objects",
        "balance must be round_robin, least_connections or client_ip",
        "max_fails must be a whole number from 1 to 100",
        "fail_timeout_ms must be a whole number from 1 to 86400000",
        "health_check must be an object",
        "health_check path must be text starting with /",
        "health_check interval_ms must be a whole number from 10 to 86400000",
        "health_check timeout_ms must be a whole number from 1 to 60000",
        "balance, max_fails, fail_timeout_ms and health_check need targets",
    };
    char prefix[32];
    snprintf(prefix, sizeof prefix, "route %d: ", route);
    size_t length = strlen(prefix);
    if (strncmp(message, prefix, length) != 0)
        return false;
    const char *tail = message + length;
    for (const char *known : TAILS) {
        if (strcmp(tail, known) == 0)
            return true;
    }
    int target = -1, earlier = -1, used = 0;
    if (sscanf(tail, "target %d repeats target %d%n", &target, &earlier, &used) == 2 && tail[used] == '\0')
        return earlier >= 0 && earlier < target && target < TARGET_MAX;
    if (sscanf(tail, "target %d: %n", &target, &used) != 1 || used == 0 || target < 0 || target >= TARGET_MAX)
        return false;
    return strcmp(tail + used, "target_port required") == 0 ||
           strcmp(tail + used, "weight must be a whole number from 1 to 100") == 0;
}

void check_config(const uint8_t *data, size_t size)
{
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = '\0';
    char *cert = (char *)malloc(CONFIG_PATH_SIZE);
    char *key = (char *)malloc(CONFIG_PATH_SIZE);
    proxy_state_reset();
    g_err[0] = '\0';
    Settings *settings = (Settings *)calloc(1, sizeof *settings);

    int result = config_load(text, settings, cert, key);
    require(within(g_err, sizeof g_err), "message not terminated");
    require(settings->route_count >= 0 && settings->route_count <= ROUTE_MAX, "route count out of range", settings->route_count);
    for (int i = 0; i < settings->route_count; i++) {
        const Route &r = settings->routes[i];
        require(within(r.host, sizeof r.host) && within(r.path_prefix, sizeof r.path_prefix) &&
                    within(r.target_ip, sizeof r.target_ip),
                "route text not terminated", i);
        require(r.path_prefix[0] != '\0' && r.target_ip[0] != '\0', "route default lost", i);
        require(r.target_port > 0, "counted route without a port", i);
        require(r.counters == nullptr, "the reader made counters", i);
        require(r.target_count >= 1 && r.target_count <= TARGET_MAX && (r.has_targets || r.target_count == 1),
                "target count out of range", i);
        require(r.balance >= BALANCE_ROUND_ROBIN && r.balance <= BALANCE_CLIENT_IP, "balance out of range", i);
        require(r.max_fails >= 1 && r.max_fails <= 100 && r.fail_timeout_ms >= 1, "health limit out of range", i);
        require(r.health.path[0] == '\0' || (r.health.path[0] == '/' && r.health.interval_ms >= 10 &&
                                             r.health.timeout_ms >= 1 && r.has_targets),
                "health check out of range", i);
        for (int t = 0; t < r.target_count; t++) {
            const Target &target = r.targets[t];
            require(within(target.ip, sizeof target.ip) && target.ip[0] != '\0' && target.port > 0 &&
                        target.weight >= 1 && target.weight <= 100,
                    "target out of range", i);
            require(target.state == nullptr && target.pool == nullptr, "the reader made a target state or a pool", i);
        }
    }
    // The keys that a reload compares as written stay terminated texts.
    require(within(settings->listen.workers, sizeof settings->listen.workers) &&
                within(settings->listen.listen_address, sizeof settings->listen.listen_address),
            "fixed key text not terminated");
    if (result == 0) {
        require(g_err[0] == '\0', "success with a message");
        require(settings->route_count >= 1, "success without a route");
        require(within(cert, CONFIG_PATH_SIZE) && within(key, CONFIG_PATH_SIZE), "path not terminated");
        require(settings->listen.tls_enabled == (cert[0] != '\0' ? 1 : 0), "tls flag differs from the certificate path");
        require(!settings->listen.tls_enabled || key[0] != '\0', "tls on without a key");
        require(settings->header_timeout_ms >= 0 && settings->max_connections >= 0 && settings->idle_timeout_ms >= 0 &&
                    settings->response_timeout_ms >= 0,
                "negative limit");
        require(settings->listen.listen_backlog >= 1 && settings->listen.listen_backlog <= 65535, "listen backlog out of range", settings->listen.listen_backlog);
        // Empty for the default, else an address the listeners can bind.
        NetAddress listen;
        require(within(settings->listen.listen_address, sizeof settings->listen.listen_address) &&
                    (settings->listen.listen_address[0] == '\0' || net_address_parse(settings->listen.listen_address, 0, &listen)),
                "listen address not usable");
        require(settings->listen.worker_count >= 0 && settings->listen.worker_count <= 256, "workers out of range",
                settings->listen.worker_count);
    } else {
        require(result == -1, "unexpected result", result);
        char route_message[64];
        snprintf(route_message, sizeof route_message, "route %d: target_port required", settings->route_count);
        const char *known[] = {"config not a JSON object", "listen_port required",
                               "tls_key required when tls_cert is set", "routes array required",
                               "at least one route required", route_message,
                               "header_timeout_ms must be a whole number from 0 to 2147483647",
                               "max_connections must be a whole number from 0 to 2147483647",
                               "idle_timeout_ms must be a whole number from 0 to 2147483647",
                               "response_timeout_ms must be a whole number from 0 to 2147483647",
                               "tls_ciphersuites must be an array of suite names", "tls_ciphersuites names no suite",
                               "tls_ciphersuites: more than 64 suites", "tls_session_tickets must be true or false",
                               "listen_backlog must be a whole number from 1 to 65535",
                               "listen_address must be an IPv4 or IPv6 address",
                               "per_request must be true or false",
                               "backend_idle_max must be a whole number from 0 to 1024",
                               "backend_idle_ms must be a whole number from 1 to 86400000",
                               "workers must be auto or a whole number from 1 to 256"};
        // The unknown-suite message ends with the name as configured, cut to the name buffer.
        const char unknown_suite[] = "tls_ciphersuites: unknown suite ";
        bool matched = strncmp(g_err, unknown_suite, sizeof unknown_suite - 1) == 0;
        for (const char *message : known)
            matched = matched || strcmp(g_err, message) == 0;
        matched = matched || is_route_message(g_err, settings->route_count) || is_sites_message(g_err) ||
                  is_feature_message(g_err, settings->route_count);
        require(matched, "unknown message");
        // The tokenizer's verdict and the first message agree.
        JsonToken *tokens = nullptr;
        int32_t count = tokenize_exact((const uint8_t *)text, (uint32_t)size, JSON_MAX_TOKENS, &tokens);
        bool object = count > 0 && tokens[0].type == JSON_OBJECT;
        free(tokens);
        require(object == (strcmp(g_err, "config not a JSON object") != 0), "object check disagrees", count);
    }

    // Whatever the reader left, the report fits its buffer and a smaller one gets its prefix.
    char *report = (char *)malloc(STATUS_BUF_SIZE);
    status_render(report, STATUS_BUF_SIZE);
    size_t report_length = strnlen(report, STATUS_BUF_SIZE);
    require(report_length < STATUS_BUF_SIZE, "report not terminated");
    size_t small_capacity = size % 300 + 1;
    char *small = (char *)malloc(small_capacity);
    status_render(small, small_capacity);
    size_t want = report_length < small_capacity - 1 ? report_length : small_capacity - 1;
    require(strnlen(small, small_capacity) == want && memcmp(small, report, want) == 0, "cut report is no prefix",
            (int32_t)small_capacity);
    free(small);
    free(report);
    free(settings->tls_sites);
    free(settings);
    free(key);
    free(cert);
    free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return -1;
    check_tokenizer(data, size);
    check_config(data, size);
    return 0;
}
