// Reading a route's backends ("targets" or target_ip/target_port) and the keys of their
// balancing and health into the route record.
#pragma once

#include <stdint.h>

#include "config/json_tokenizer.h"
#include "core/proxy_state.h"

// Route keys' defaults and the values accepted.
constexpr int32_t TARGET_WEIGHT_MAX = 100;
constexpr int32_t MAX_FAILS_DEFAULT = 1;
constexpr int32_t MAX_FAILS_MAX = 100;
constexpr int32_t FAIL_TIMEOUT_DEFAULT_MS = 10000;
constexpr int32_t FAIL_TIMEOUT_MAX_MS = 86400000;
constexpr int32_t CHECK_INTERVAL_DEFAULT_MS = 5000;
constexpr int32_t CHECK_INTERVAL_MIN_MS = 10;
constexpr int32_t CHECK_INTERVAL_MAX_MS = 86400000;
constexpr int32_t CHECK_TIMEOUT_DEFAULT_MS = 1000;
constexpr int32_t CHECK_TIMEOUT_MAX_MS = 60000;

// Fills the targets of route number index (its object at index object, whose host, prefix,
// target_ip and target_port load_route has read). False with the message set when a key is
// wrong.
bool route_targets_load(const char *text, const JsonToken *tokens, int32_t count, int32_t object, int32_t index,
                        Route *route);
