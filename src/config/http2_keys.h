// Reads "http2" and the limits that keep an HTTP/2 connection's cost bounded.
#pragma once

#include <stdint.h>

#include "config/json_tokenizer.h"
#include "core/proxy_state.h"

// Defaults of the limits; the header list defaults to the head limit of HTTP/1.1, which is also
// its largest value, since every stream's head is rebuilt as an HTTP/1.1 head of that size.
constexpr int32_t HTTP2_MAX_STREAMS_DEFAULT = 100;
constexpr int32_t HTTP2_MAX_HEADER_LIST_DEFAULT = 16383;
constexpr int32_t HTTP2_MAX_RESETS_DEFAULT = 100;
constexpr int32_t HTTP2_MAX_CONTINUATIONS_DEFAULT = 8;
constexpr int32_t HTTP2_MAX_CONTROL_DEFAULT = 1000;
constexpr int32_t HTTP2_HPACK_TABLE_DEFAULT = 4096;

// Fills settings->http2 from the root object; the other keys are read already (the key needs
// workers and per_request). Returns 0, or -1 with the reason set.
int http2_keys_load(const char *text, const JsonToken *tokens, int32_t count, Settings *settings);
