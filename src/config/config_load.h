// Reads the configuration document into the state record and hands back the TLS file paths.
#pragma once

#include <stddef.h>

constexpr size_t CONFIG_PATH_SIZE = 512;

// Stores settings and routes into g as proxy_state_reset left it. Returns 0, or -1 with the
// reason in g_err. cert_path and key_path are CONFIG_PATH_SIZE buffers.
int config_load(const char *config_json, char *cert_path, char *key_path);
