// The fixed answers both modes send when a request has no route or its backend cannot be
// reached, byte for byte.
#pragma once

#include <stddef.h>

// The answer to a request that matches no route.
extern const char NO_ROUTE_RESPONSE[];
constexpr size_t NO_ROUTE_RESPONSE_LENGTH = 112;

// The answer when the route's backend cannot be reached.
extern const char BACKEND_FAILED_RESPONSE[];
constexpr size_t BACKEND_FAILED_RESPONSE_LENGTH = 119;
