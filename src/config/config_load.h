// Reads the configuration document into the state record and hands back the TLS file paths.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "config/json_tokenizer.h"

constexpr size_t CONFIG_PATH_SIZE = 512;

// Stores settings and routes into g as proxy_state_reset left it. Returns 0, or -1 with the reason in
// g_err. cert_path and key_path are CONFIG_PATH_SIZE buffers.
int config_load(const char *config_json, char *cert_path, char *key_path);

// Index of the value token of object_index's direct member named key, or -1. A key that is the
// last token has no value and counts as absent.
int32_t json_find_key(const char *text, const JsonToken *tokens, int32_t count, int32_t object_index, const char *key);

// Copies the token's raw text, cut to capacity - 1 bytes, and NUL-terminates it.
void json_copy_text(const char *text, const JsonToken *token, char *buffer, size_t capacity);

// Reads the first 15 bytes of the token's text as a base-10 integer; low 32 bits of the value.
int32_t json_read_int(const char *text, const JsonToken *token);
