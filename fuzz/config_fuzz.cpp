// libFuzzer target: arbitrary bytes through json_tokenize, config_load and status_render, with
// the invariants each of them promises checked on every input.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/config_load.h"
#include "config/json_tokenizer.h"
#include "control/proxy_state.h"
#include "control/status_report.h"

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
        switch (t.type) {
        case JSON_OBJECT:
        case JSON_ARRAY:
            require(t.end - t.start >= 2, "container shorter than its brackets", i);
            require(data[t.start] == (t.type == JSON_OBJECT ? '{' : '['), "container opener", i);
            require(data[t.end - 1] == (t.type == JSON_OBJECT ? '}' : ']'), "container closer", i);
            break;
        case JSON_STRING:
            require(t.start >= 1 && data[t.start - 1] == '"' && (uint32_t)t.end < scanned && data[t.end] == '"',
                    "string not between quotation marks", i);
            break;
        default:
            require(t.end > t.start, "empty primitive", i);
            for (int32_t k = t.start; k < t.end; k++)
                require(data[k] >= 0x20 && data[k] <= 0x7e, "unprintable byte in a primitive", k);
            break;
        }
    }
}

void check_tokenizer(const uint8_t *data, size_t size)
{
    uint32_t length = (uint32_t)size;
    uint32_t scanned = (uint32_t)strnlen((const char *)data, size);
    JsonToken *tokens = nullptr;
    int32_t count = tokenize_exact(data, length, JSON_MAX_TOKENS, &tokens);
    if (count >= 0)
        check_tokens(data, scanned, tokens, count);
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

void check_config(const uint8_t *data, size_t size)
{
    char *text = (char *)malloc(size + 1);
    memcpy(text, data, size);
    text[size] = '\0';
    char *cert = (char *)malloc(CONFIG_PATH_SIZE);
    char *key = (char *)malloc(CONFIG_PATH_SIZE);
    memset(&g, 0, sizeof g);
    g_err[0] = '\0';

    int result = config_load(text, cert, key);
    require(within(g_err, sizeof g_err), "message not terminated");
    require(g.route_count >= 0 && g.route_count <= ROUTE_MAX, "route count out of range", g.route_count);
    for (int i = 0; i < g.route_count; i++) {
        const Route &r = g.routes[i];
        require(within(r.host, sizeof r.host) && within(r.path_prefix, sizeof r.path_prefix) &&
                    within(r.target_ip, sizeof r.target_ip),
                "route text not terminated", i);
        require(r.path_prefix[0] != '\0' && r.target_ip[0] != '\0', "route default lost", i);
        require(r.target_port > 0, "counted route without a port", i);
        require(r.hits == 0 && r.errors == 0, "route counters not cleared", i);
    }
    if (result == 0) {
        require(g_err[0] == '\0', "success with a message");
        require(g.route_count >= 1, "success without a route");
        require(within(cert, CONFIG_PATH_SIZE) && within(key, CONFIG_PATH_SIZE), "path not terminated");
        require(g.tls_enabled == (cert[0] != '\0' ? 1 : 0), "tls flag differs from the certificate path");
        require(!g.tls_enabled || key[0] != '\0', "tls on without a key");
    } else {
        require(result == -1, "unexpected result", result);
        char route_message[64];
        snprintf(route_message, sizeof route_message, "route %d: target_port required", g.route_count);
        const char *known[] = {"config not a JSON object", "listen_port required",
                               "tls_key required when tls_cert is set", "routes array required",
                               "at least one route required", route_message};
        bool matched = false;
        for (const char *message : known)
            matched = matched || strcmp(g_err, message) == 0;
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
