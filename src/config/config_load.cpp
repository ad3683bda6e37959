// Configuration reader: validates the JSON document and fills the settings and route table.
#include "config/config_load.h"

#include <string.h>

#include "config/json_tokenizer.h"
#include "config/http2_keys.h"
#include "config/json_values.h"
#include "config/proxy_keys.h"
#include "config/route_targets.h"
#include "config/suite_list.h"
#include "config/tls_sites_load.h"
#include "core/cpu_count.h"
#include "core/proxy_state.h"
#include "http/log_line.h"

// A client that has not completed its handshake and first head by then is dropped.
constexpr int32_t HEADER_TIMEOUT_DEFAULT_MS = 60000;
constexpr int32_t LISTEN_BACKLOG_MAX = 65535;
// Event loops at most; a machine with more cores than this gains little from more.
constexpr int32_t WORKERS_MAX = 256;

static bool token_is_empty(const JsonToken *token)
{
    return token->end == token->start;
}

// Fills route from the route object at token index object; false when it has no usable target_port.
static bool load_route(const char *text, const JsonToken *tokens, int32_t count, int32_t object, Route *route)
{
    strcpy(route->path_prefix, "/");
    strcpy(route->target_ip, "127.0.0.1");

    int32_t value = json_find_key(text, tokens, count, object, "host");
    if (value != -1)
        json_copy_text(text, &tokens[value], route->host, sizeof route->host);
    value = json_find_key(text, tokens, count, object, "path_prefix");
    if (value != -1 && !token_is_empty(&tokens[value]))
        json_copy_text(text, &tokens[value], route->path_prefix, sizeof route->path_prefix);
    value = json_find_key(text, tokens, count, object, "target_ip");
    if (value != -1 && !token_is_empty(&tokens[value]))
        json_copy_text(text, &tokens[value], route->target_ip, sizeof route->target_ip);
    value = json_find_key(text, tokens, count, object, "target_port");
    if (value != -1)
        route->target_port = json_read_int(text, &tokens[value]);
    return route->target_port > 0;
}

// A limit key of the object at index object: absent, it keeps *out; present, its value must be
// a bare JSON number of digits only, at most INT32_MAX. False for any other value.
static bool read_member_limit(const char *text, const JsonToken *tokens, int32_t count, int32_t object, const char *key,
                              int32_t *out)
{
    int32_t value = json_find_key(text, tokens, count, object, key);
    return value == -1 || json_read_whole(text, &tokens[value], out);
}

// The same for a key of the root object.
static bool read_limit(const char *text, const JsonToken *tokens, int32_t count, const char *key, int32_t *out)
{
    return read_member_limit(text, tokens, count, 0, key, out);
}

// The messages below name these limits.
static_assert(BACKEND_IDLE_MAX_LIMIT == 1024 && BACKEND_IDLE_MS_LIMIT == 86400000, "update the messages");

// The keys of the per-request mode and its time limits and idle backend connections.
static int load_per_request(const char *text, const JsonToken *tokens, int32_t count, Settings *settings)
{
    int32_t value = json_find_key(text, tokens, count, 0, "per_request");
    if (value != -1 && !json_read_flag(text, &tokens[value], &settings->per_request)) {
        set_error("per_request must be true or false");
        return -1;
    }
    settings->idle_timeout_ms = IDLE_TIMEOUT_DEFAULT_MS;
    if (!read_limit(text, tokens, count, "idle_timeout_ms", &settings->idle_timeout_ms)) {
        set_error("idle_timeout_ms must be a whole number from 0 to 2147483647");
        return -1;
    }
    settings->response_timeout_ms = RESPONSE_TIMEOUT_DEFAULT_MS;
    if (!read_limit(text, tokens, count, "response_timeout_ms", &settings->response_timeout_ms)) {
        set_error("response_timeout_ms must be a whole number from 0 to 2147483647");
        return -1;
    }
    settings->backend_idle_max = BACKEND_IDLE_MAX_DEFAULT;
    settings->backend_idle_ms = BACKEND_IDLE_MS_DEFAULT;
    int32_t idle_max = settings->backend_idle_max;
    if (!read_limit(text, tokens, count, "backend_idle_max", &idle_max) || idle_max > BACKEND_IDLE_MAX_LIMIT) {
        set_error("backend_idle_max must be a whole number from 0 to 1024");
        return -1;
    }
    int32_t idle_ms = settings->backend_idle_ms;
    if (!read_limit(text, tokens, count, "backend_idle_ms", &idle_ms) || idle_ms < 1 || idle_ms > BACKEND_IDLE_MS_LIMIT) {
        set_error("backend_idle_ms must be a whole number from 1 to 86400000");
        return -1;
    }
    settings->backend_idle_max = idle_max;
    settings->backend_idle_ms = idle_ms;
    return 0;
}

// "listen_address": a JSON string holding an IPv4 or IPv6 address; absent, the listeners keep
// every IPv4 interface.
static int load_listen_address(const char *text, const JsonToken *tokens, int32_t count, ListenSettings *listen)
{
    int32_t value = json_find_key(text, tokens, count, 0, "listen_address");
    if (value == -1)
        return 0;
    const JsonToken *token = &tokens[value];
    // A text too long for the field is refused whole rather than cut into another address.
    bool fits = token->type == JSON_STRING && (size_t)(token->end - token->start) < sizeof listen->listen_address;
    if (fits)
        json_copy_text(text, token, listen->listen_address, sizeof listen->listen_address);
    NetAddress parsed;
    if (!fits || !net_address_parse(listen->listen_address, 0, &parsed)) {
        set_error("listen_address must be an IPv4 or IPv6 address");
        return -1;
    }
    return 0;
}

static_assert(WORKERS_MAX == 256, "update the message");

// "workers": present, the connections run on that many event loops instead of a thread each;
// "auto" takes one loop for each CPU the process may run on, up to the most there may be.
static int load_engine(const char *text, const JsonToken *tokens, int32_t count, ListenSettings *listen)
{
    int32_t value = json_find_key(text, tokens, count, 0, "workers");
    if (value == -1)
        return 0;
    const JsonToken *token = &tokens[value];
    if (token->type == JSON_STRING && token->end - token->start == 4 && memcmp(text + token->start, "auto", 4) == 0) {
        int32_t cpus = cpu_count_usable();
        listen->worker_count = cpus < WORKERS_MAX ? cpus : WORKERS_MAX;
        return 0;
    }
    int32_t workers = 0;
    if (!read_limit(text, tokens, count, "workers", &workers) || workers < 1 || workers > WORKERS_MAX) {
        set_error("workers must be auto or a whole number from 1 to 256");
        return -1;
    }
    listen->worker_count = workers;
    return 0;
}

// "access_log": {"path": ..., "format": "combined" | "json"}, and "request_id". The file itself
// is opened by the start or the reload, which report its failure.
static int load_access_log(const char *text, const JsonToken *tokens, int32_t count, Settings *settings)
{
    int32_t value = json_find_key(text, tokens, count, 0, "request_id");
    if (value != -1 && !json_read_flag(text, &tokens[value], &settings->request_id)) {
        set_error("request_id must be true or false");
        return -1;
    }
    int32_t object = json_find_key(text, tokens, count, 0, "access_log");
    if (object == -1)
        return 0;
    if (tokens[object].type != JSON_OBJECT) {
        set_error("access_log must be an object with a path");
        return -1;
    }
    value = json_find_key(text, tokens, count, object, "path");
    const JsonToken *path = value != -1 ? &tokens[value] : nullptr;
    // A path too long for the field is refused whole rather than cut into another file's name.
    if (path == nullptr || path->type != JSON_STRING || token_is_empty(path) ||
        (size_t)(path->end - path->start) >= sizeof settings->access_log_path) {
        set_error("access_log path must be a file name of 1 to 511 bytes");
        return -1;
    }
    json_copy_text(text, path, settings->access_log_path, sizeof settings->access_log_path);
    settings->access_log_format = LOG_FORMAT_COMBINED;
    value = json_find_key(text, tokens, count, object, "format");
    if (value != -1) {
        char format[16];
        json_copy_text(text, &tokens[value], format, sizeof format);
        if (tokens[value].type == JSON_STRING && strcmp(format, "json") == 0) {
            settings->access_log_format = LOG_FORMAT_JSON;
        } else if (tokens[value].type != JSON_STRING || strcmp(format, "combined") != 0) {
            set_error("access_log format must be combined or json");
            return -1;
        }
    }
    settings->access_log = 1;
    return 0;
}

// The keys beyond the listener and the routes, read after them, so that each failure above
// keeps its place and an absent key keeps its default.
static int load_limits(const char *text, const JsonToken *tokens, int32_t count, Settings *settings)
{
    if (load_listen_address(text, tokens, count, &settings->listen) != 0)
        return -1;
    settings->header_timeout_ms = HEADER_TIMEOUT_DEFAULT_MS;
    if (!read_limit(text, tokens, count, "header_timeout_ms", &settings->header_timeout_ms)) {
        set_error("header_timeout_ms must be a whole number from 0 to 2147483647");
        return -1;
    }
    if (!read_limit(text, tokens, count, "max_connections", &settings->max_connections)) {
        set_error("max_connections must be a whole number from 0 to 2147483647");
        return -1;
    }
    // How many connected clients each listening socket queues for accept.
    settings->listen.listen_backlog = LISTEN_BACKLOG_DEFAULT;
    if (!read_limit(text, tokens, count, "listen_backlog", &settings->listen.listen_backlog) || settings->listen.listen_backlog < 1 ||
        settings->listen.listen_backlog > LISTEN_BACKLOG_MAX) {
        set_error("listen_backlog must be a whole number from 1 to 65535");
        return -1;
    }
    if (load_per_request(text, tokens, count, settings) != 0)
        return -1;
    if (load_access_log(text, tokens, count, settings) != 0)
        return -1;
    if (!proxy_keys_load(text, tokens, count, settings))
        return -1;
    if (load_engine(text, tokens, count, &settings->listen) != 0)
        return -1;
    return http2_keys_load(text, tokens, count, settings);
}

int config_load(const char *config_json, Settings *settings, char *cert_path, char *key_path)
{
    JsonToken tokens[JSON_MAX_TOKENS];
    size_t length = strlen(config_json);
    // Token offsets are 32-bit signed; a longer text cannot be described by them.
    int32_t count = length <= INT32_MAX ? json_tokenize(config_json, (uint32_t)length, tokens, JSON_MAX_TOKENS) : -1;
    if (count <= 0 || tokens[0].type != JSON_OBJECT) {
        set_error("config not a JSON object");
        return -1;
    }

    int32_t value = json_find_key(config_json, tokens, count, 0, "listen_port");
    if (value == -1) {
        set_error("listen_port required");
        return -1;
    }
    settings->listen.listen_port = json_read_int(config_json, &tokens[value]);

    cert_path[0] = '\0';
    key_path[0] = '\0';
    value = json_find_key(config_json, tokens, count, 0, "tls_cert");
    if (value != -1)
        json_copy_text(config_json, &tokens[value], cert_path, CONFIG_PATH_SIZE);
    value = json_find_key(config_json, tokens, count, 0, "tls_key");
    if (value != -1)
        json_copy_text(config_json, &tokens[value], key_path, CONFIG_PATH_SIZE);

    value = json_find_key(config_json, tokens, count, 0, "tls_ciphersuites");
    if (value != -1 && !suite_list_load(config_json, tokens, count, value, settings->tls_suites))
        return -1;

    value = json_find_key(config_json, tokens, count, 0, "tls_session_tickets");
    if (value != -1 && !json_read_flag(config_json, &tokens[value], &settings->tls_session_tickets)) {
        set_error("tls_session_tickets must be true or false");
        return -1;
    }

    // A key of the listening sockets, kept as written too, so that a reload can refuse to
    // change it.
    value = json_find_key(config_json, tokens, count, 0, "workers");
    if (value != -1)
        json_copy_text(config_json, &tokens[value], settings->listen.workers, sizeof settings->listen.workers);

    value = json_find_key(config_json, tokens, count, 0, "http_redirect_port");
    if (value != -1)
        settings->listen.redirect_port = json_read_int(config_json, &tokens[value]);

    settings->listen.tls_enabled = cert_path[0] != '\0' ? 1 : 0;
    if (settings->listen.tls_enabled && key_path[0] == '\0') {
        set_error("tls_key required when tls_cert is set");
        return -1;
    }

    int32_t routes = json_find_key(config_json, tokens, count, 0, "routes");
    if (routes == -1 || tokens[routes].type != JSON_ARRAY) {
        set_error("routes array required");
        return -1;
    }
    for (int32_t j = routes + 1; j < count && settings->route_count < ROUTE_MAX; j++) {
        if (tokens[j].parent != routes || tokens[j].type != JSON_OBJECT)
            continue;
        Route *route = &settings->routes[settings->route_count];
        bool addressed = load_route(config_json, tokens, count, j, route);
        if (!addressed && json_find_key(config_json, tokens, count, j, "targets") == -1) {
            set_error("route %d: target_port required", settings->route_count);
            return -1;
        }
        if (!route_targets_load(config_json, tokens, count, j, settings->route_count, route))
            return -1;
        settings->route_count++;
    }
    if (settings->route_count == 0) {
        set_error("at least one route required");
        return -1;
    }
    if (load_limits(config_json, tokens, count, settings) != 0)
        return -1;
    return tls_sites_load(config_json, tokens, count, settings) ? 0 : -1;
}
