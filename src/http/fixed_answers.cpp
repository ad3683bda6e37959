// The texts of the fixed answers; their lengths are checked against the header's constants.
#include "http/fixed_answers.h"

const char NO_ROUTE_RESPONSE[] =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
    "no matching route\r\n";
static_assert(sizeof NO_ROUTE_RESPONSE - 1 == NO_ROUTE_RESPONSE_LENGTH, "the no-route answer is 112 bytes");

const char BACKEND_FAILED_RESPONSE[] =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 26\r\nConnection: close\r\n\r\n"
    "backend connection failed\n";
static_assert(sizeof BACKEND_FAILED_RESPONSE - 1 == BACKEND_FAILED_RESPONSE_LENGTH,
              "the backend-failed answer is 119 bytes");
