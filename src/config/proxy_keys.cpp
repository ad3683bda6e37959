// The PROXY protocol's configuration keys, checked at start and at every reload.
#include "config/proxy_keys.h"

#include <string.h>

#include "config/json_values.h"
#include "transport/proxy_header.h"

// Room for one entry of "proxy_protocol_from": an IPv6 address and "/128".
constexpr size_t BLOCK_TEXT_SIZE = ADDRESS_TEXT_SIZE + 4;

static_assert(PROXY_FROM_MAX == 32, "update the message");

static bool load_from_list(const char *text, const JsonToken *tokens, int32_t count, int32_t list, Settings *settings)
{
    const JsonToken *array = &tokens[list];
    if (array->type != JSON_ARRAY || array->size < 1 || array->size > PROXY_FROM_MAX) {
        set_error("proxy_protocol_from must be an array of 1 to 32 addresses or address/prefix blocks");
        return false;
    }
    for (int32_t j = list + 1; j < count && tokens[j].start < array->end; j++) {
        if (tokens[j].parent != list)
            continue;
        const JsonToken *entry = &tokens[j];
        char block[BLOCK_TEXT_SIZE] = "";
        bool fits = entry->type == JSON_STRING && (size_t)(entry->end - entry->start) < sizeof block;
        if (fits)
            json_copy_text(text, entry, block, sizeof block);
        if (!fits || !net_block_parse(block, &settings->proxy_from[settings->proxy_from_count])) {
            set_error("proxy_protocol_from: entry %d is not an address or address/prefix block",
                      settings->proxy_from_count);
            return false;
        }
        settings->proxy_from_count++;
    }
    return true;
}

bool proxy_keys_load(const char *text, const JsonToken *tokens, int32_t count, Settings *settings)
{
    int32_t value = json_find_key(text, tokens, count, 0, "proxy_protocol");
    if (value != -1 && !json_read_flag(text, &tokens[value], &settings->proxy_protocol)) {
        set_error("proxy_protocol must be true or false");
        return false;
    }
    int32_t list = json_find_key(text, tokens, count, 0, "proxy_protocol_from");
    if (list == -1)
        return true;
    if (!settings->proxy_protocol) {
        set_error("proxy_protocol_from needs proxy_protocol");
        return false;
    }
    return load_from_list(text, tokens, count, list, settings);
}

bool proxy_send_load(const char *text, const JsonToken *tokens, int32_t count, int32_t object, int32_t route_index,
                     int32_t target_index, int32_t *send)
{
    int32_t value = json_find_key(text, tokens, count, object, "send_proxy_protocol");
    if (value == -1)
        return true;
    const JsonToken *token = &tokens[value];
    size_t length = (size_t)(token->end - token->start);
    if (token->type == JSON_STRING && length == 2 && memcmp(text + token->start, "v1", 2) == 0) {
        *send = PROXY_SEND_V1;
        return true;
    }
    if (token->type == JSON_STRING && length == 2 && memcmp(text + token->start, "v2", 2) == 0) {
        *send = PROXY_SEND_V2;
        return true;
    }
    if (target_index == -1)
        set_error("route %d: send_proxy_protocol must be v1 or v2", route_index);
    else
        set_error("route %d: target %d: send_proxy_protocol must be v1 or v2", route_index, target_index);
    return false;
}
