// Reads the configuration document into the state record and hands back the TLS file paths.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/proxy_state.h"

constexpr size_t CONFIG_PATH_SIZE = TLS_PATH_SIZE;

// Time limits of the per-request mode: a kept-alive client with no request in progress, and a
// backend that has not begun its response.
constexpr int32_t IDLE_TIMEOUT_DEFAULT_MS = 75000;
constexpr int32_t RESPONSE_TIMEOUT_DEFAULT_MS = 60000;

// Idle backend connections of the per-request mode: defaults and the largest values accepted.
constexpr int32_t BACKEND_IDLE_MAX_DEFAULT = 32;
constexpr int32_t BACKEND_IDLE_MAX_LIMIT = 1024;
constexpr int32_t BACKEND_IDLE_MS_DEFAULT = 60000;
constexpr int32_t BACKEND_IDLE_MS_LIMIT = 86400000;

// Stores the document's settings and routes into settings, which is all zero. Returns 0, or -1
// with the reason set (what was read before the failure stays). cert_path and key_path are
// CONFIG_PATH_SIZE buffers.
int config_load(const char *config_json, Settings *settings, char *cert_path, char *key_path);
