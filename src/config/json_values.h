// Reading the values that the configuration needs out of a tokenized JSON text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "config/json_tokenizer.h"

// Index of the value token of object_index's direct member named key, or -1. A key that is the
// last token has no value and counts as absent.
int32_t json_find_key(const char *text, const JsonToken *tokens, int32_t count, int32_t object_index, const char *key);

// Copies the token's raw text, cut to capacity - 1 bytes, and NUL-terminates it.
void json_copy_text(const char *text, const JsonToken *token, char *buffer, size_t capacity);

// Reads the first 15 bytes of the token's text as a base-10 integer; low 32 bits of the value.
int32_t json_read_int(const char *text, const JsonToken *token);

// A bare JSON number of digits only, at most INT32_MAX, into *out; false for any other value.
bool json_read_whole(const char *text, const JsonToken *token, int32_t *out);

// A JSON true or false into *flag as 1 or 0; false for any other value.
bool json_read_flag(const char *text, const JsonToken *token, int32_t *flag);

// Member key of the object at index object as a whole number from low to high: absent, *out
// keeps its value; false when present with any other value.
bool json_read_ranged(const char *text, const JsonToken *tokens, int32_t count, int32_t object, const char *key,
                      int32_t low, int32_t high, int32_t *out);

// A JSON true or false into *flag as 1 or 0; false for any other value.
bool json_read_flag(const char *text, const JsonToken *token, int32_t *flag);
