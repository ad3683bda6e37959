// Splits a JSON text into a flat array of tokens in one pass, without copying or allocating.
#pragma once

#include <stdint.h>

constexpr int32_t JSON_OBJECT = 1;
constexpr int32_t JSON_ARRAY = 2;
constexpr int32_t JSON_STRING = 4;
constexpr int32_t JSON_PRIMITIVE = 8;

// Room for 64 sites of a few names each beside the routes; 40 KiB of stack on the host thread.
constexpr uint32_t JSON_MAX_TOKENS = 2048;

struct JsonToken {
    int32_t type;
    int32_t start;    // offset of the token's text
    int32_t end;      // one past the text; -1 while a container is open
    int32_t size;     // tokens whose parent is this one
    int32_t parent;   // index of the enclosing token, -1 at top level
};

// Returns the number of filled tokens, or -1 when the text cannot be delimited into tokens or
// needs more than capacity slots. Scans at most length bytes and stops at a NUL byte.
int32_t json_tokenize(const char *text, uint32_t length, JsonToken *tokens, uint32_t capacity);
