// The keys of the PROXY protocol: receiving it on the listener ("proxy_protocol" and the peers
// that may send it, "proxy_protocol_from") and sending it to a backend ("send_proxy_protocol").
#pragma once

#include <stdint.h>

#include "config/json_tokenizer.h"
#include "core/proxy_state.h"

// The root object's keys into settings. False with the message set when one is wrong.
bool proxy_keys_load(const char *text, const JsonToken *tokens, int32_t count, Settings *settings);

// "send_proxy_protocol" of the object at index object (a route or one of its targets) into
// *send, which keeps its value when the key is absent. target_index is -1 for the route itself.
// False with the message set when the value is wrong.
bool proxy_send_load(const char *text, const JsonToken *tokens, int32_t count, int32_t object, int32_t route_index,
                     int32_t target_index, int32_t *send);
