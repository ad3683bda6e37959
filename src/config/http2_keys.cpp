// Reads "http2" and its limit keys, each checked against its range with a message that names it.
#include "config/http2_keys.h"

#include <stddef.h>

#include "config/json_values.h"

// One limit key: where it goes, its default and the range the message states.
struct Http2Limit {
    const char *key;
    int32_t Http2Settings::*field;
    int32_t fallback;
    int32_t low;
    int32_t high;
};

static const Http2Limit HTTP2_LIMITS[] = {
    {"http2_max_streams", &Http2Settings::max_streams, HTTP2_MAX_STREAMS_DEFAULT, 1, 1000},
    {"http2_max_header_list", &Http2Settings::max_header_list, HTTP2_MAX_HEADER_LIST_DEFAULT, 1024, 16383},
    {"http2_max_resets_per_second", &Http2Settings::max_resets_per_second, HTTP2_MAX_RESETS_DEFAULT, 1, 100000},
    {"http2_max_continuations", &Http2Settings::max_continuations, HTTP2_MAX_CONTINUATIONS_DEFAULT, 1, 1000},
    {"http2_max_control_per_second", &Http2Settings::max_control_per_second, HTTP2_MAX_CONTROL_DEFAULT, 10, 1000000},
    {"http2_hpack_table_size", &Http2Settings::hpack_table_size, HTTP2_HPACK_TABLE_DEFAULT, 0, 65536},
};

static int load_limits(const char *text, const JsonToken *tokens, int32_t count, Http2Settings *http2)
{
    for (const Http2Limit &limit : HTTP2_LIMITS) {
        int32_t value = limit.fallback;
        if (!json_read_ranged(text, tokens, count, 0, limit.key, limit.low, limit.high, &value)) {
            set_error("%s must be a whole number from %d to %d", limit.key, limit.low, limit.high);
            return -1;
        }
        http2->*limit.field = value;
    }
    return 0;
}

int http2_keys_load(const char *text, const JsonToken *tokens, int32_t count, Settings *settings)
{
    Http2Settings *http2 = &settings->http2;
    int32_t at = json_find_key(text, tokens, count, 0, "http2");
    if (at != -1 && !json_read_flag(text, &tokens[at], &http2->enabled)) {
        set_error("http2 must be true or false");
        return -1;
    }
    if (load_limits(text, tokens, count, http2) != 0)
        return -1;
    if (!http2->enabled)
        return 0;
    // Streams are multiplexed on one connection: only an event loop can carry them.
    if (settings->listen.worker_count == 0) {
        set_error("http2 needs the event engine: set workers");
        return -1;
    }
    if (!settings->per_request) {
        set_error("http2 needs per_request: every stream is a routed request");
        return -1;
    }
    return 0;
}
