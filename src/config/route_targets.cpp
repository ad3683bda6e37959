// A route's backends: the one target of target_ip/target_port, or the "targets" list with its
// weights, and the route keys that choose among them and watch their health.
#include "config/route_targets.h"

#include <string.h>

#include "config/json_values.h"
#include "config/proxy_keys.h"
#include "transport/proxy_header.h"

// The messages below name these limits.
static_assert(TARGET_MAX == 16 && TARGET_WEIGHT_MAX == 100 && MAX_FAILS_MAX == 100 &&
                  FAIL_TIMEOUT_MAX_MS == 86400000 && CHECK_INTERVAL_MIN_MS == 10 &&
                  CHECK_INTERVAL_MAX_MS == 86400000 && CHECK_TIMEOUT_MAX_MS == 60000,
              "update the messages");

// Tells presence only, whatever the value's type: a key set to null counts as present.
static bool has_key(const char *text, const JsonToken *tokens, int32_t count, int32_t object, const char *key)
{
    return json_find_key(text, tokens, count, object, key) != -1;
}

// One element of "targets", read as a route reads target_ip and target_port.
static bool load_target(const char *text, const JsonToken *tokens, int32_t count, int32_t object, int32_t route_index,
                        int32_t target_index, Target *target)
{
    strcpy(target->ip, "127.0.0.1");
    int32_t value = json_find_key(text, tokens, count, object, "target_ip");
    if (value != -1 && tokens[value].end > tokens[value].start)
        json_copy_text(text, &tokens[value], target->ip, sizeof target->ip);
    value = json_find_key(text, tokens, count, object, "target_port");
    if (value != -1)
        target->port = json_read_int(text, &tokens[value]);
    if (target->port <= 0) {
        set_error("route %d: target %d: target_port required", route_index, target_index);
        return false;
    }
    target->weight = 1;
    if (!json_read_ranged(text, tokens, count, object, "weight", 1, TARGET_WEIGHT_MAX, &target->weight)) {
        set_error("route %d: target %d: weight must be a whole number from 1 to 100", route_index, target_index);
        return false;
    }
    return proxy_send_load(text, tokens, count, object, route_index, target_index, &target->send_proxy);
}

// Fills route->targets in list order, so target_count must be 0 on entry. On failure the targets
// read before the bad one stay in the record, and the message gives the bad one's position counted
// from 0.
static bool load_target_list(const char *text, const JsonToken *tokens, int32_t count, int32_t list, int32_t index,
                             Route *route)
{
    const JsonToken *array = &tokens[list];
    // The size check comes before the loop: at most TARGET_MAX direct elements means target_count
    // cannot run past the slots, and at least one means targets[0] is filled for the copy at the
    // end.
    bool fits = array->type == JSON_ARRAY && array->size >= 1 && array->size <= TARGET_MAX;
    // Tokens inside the elements also start before the array's end; the parent test skips them, so
    // only direct elements become targets.
    for (int32_t j = list + 1; fits && j < count && tokens[j].start < array->end; j++) {
        if (tokens[j].parent != list)
            continue;
        if (tokens[j].type != JSON_OBJECT) {
            fits = false;
            break;
        }
        // The element is read straight into the next free slot, which is counted only after the
        // duplicate check. The loop over k therefore compares it with earlier targets and not with
        // itself.
        Target *target = &route->targets[route->target_count];
        if (!load_target(text, tokens, count, j, index, route->target_count, target))
            return false;
        // One address once: its share is its weight, and its learned state is found by it.
        for (int32_t k = 0; k < route->target_count; k++) {
            // Addresses are compared as text and the weight plays no part: the same ip and port
            // with weights 1 and 5 is still a repeat.
            if (route->targets[k].port == target->port && strcmp(route->targets[k].ip, target->ip) == 0) {
                set_error("route %d: target %d repeats target %d", index, route->target_count, k);
                return false;
            }
        }
        route->target_count++;
    }
    if (!fits) {
        set_error("route %d: targets must be an array of 1 to 16 objects", index);
        return false;
    }
    // The route's own target fields show the first target.
    strcpy(route->target_ip, route->targets[0].ip);
    route->target_port = route->targets[0].port;
    return true;
}

static bool load_balance(const char *text, const JsonToken *tokens, int32_t count, int32_t object, int32_t index,
                         Route *route)
{
    // NAMES and VALUES are matched by position, so an entry added to one needs its partner at the
    // same index in the other.
    static const char *const NAMES[] = {"round_robin", "least_connections", "client_ip"};
    static const Balance VALUES[] = {BALANCE_ROUND_ROBIN, BALANCE_LEAST_CONNECTIONS, BALANCE_CLIENT_IP};
    route->balance = BALANCE_ROUND_ROBIN;
    int32_t value = json_find_key(text, tokens, count, object, "balance");
    if (value == -1)
        return true;
    const JsonToken *token = &tokens[value];
    size_t length = (size_t)(token->end - token->start);
    // A value that is not a string skips the loop and ends at the same message as an unknown name.
    // Lengths are compared first because the token's text has no NUL at its end and a mere prefix
    // must not match.
    for (size_t i = 0; token->type == JSON_STRING && i < sizeof NAMES / sizeof NAMES[0]; i++) {
        if (length == strlen(NAMES[i]) && memcmp(text + token->start, NAMES[i], length) == 0) {
            route->balance = VALUES[i];
            return true;
        }
    }
    set_error("route %d: balance must be round_robin, least_connections or client_ip", index);
    return false;
}

// A path that goes into a request line as it is: "/" and then printable bytes other than space.
static bool is_check_path(const char *text, const JsonToken *token)
{
    int32_t length = token->end - token->start;
    // The length is tested before the first byte is read, and it stays below ROUTE_PREFIX_SIZE to
    // leave room for a NUL in a buffer of that size.
    if (token->type != JSON_STRING || length < 1 || length >= (int32_t)ROUTE_PREFIX_SIZE || text[token->start] != '/')
        return false;
    for (int32_t i = token->start; i < token->end; i++) {
        // Bytes from 0x80 up are refused whether char is signed (negative, so below space) or
        // unsigned (above '~'). A backslash is refused because the raw text is copied, so a JSON
        // escape would reach the path undecoded.
        if (text[i] <= ' ' || text[i] > '~' || text[i] == '\\')
            return false;
    }
    return true;
}

static bool load_health_check(const char *text, const JsonToken *tokens, int32_t count, int32_t object, int32_t index,
                              Route *route)
{
    // Without the key route->health is left untouched. Once the object is present its path is
    // mandatory, while the interval and the timeout have defaults.
    int32_t check = json_find_key(text, tokens, count, object, "health_check");
    if (check == -1)
        return true;
    if (tokens[check].type != JSON_OBJECT) {
        set_error("route %d: health_check must be an object", index);
        return false;
    }
    // The search runs with the health_check object as parent, so a key of the same name on the
    // route itself is not found.
    int32_t path = json_find_key(text, tokens, count, check, "path");
    if (path == -1 || !is_check_path(text, &tokens[path])) {
        set_error("route %d: health_check path must be text starting with /", index);
        return false;
    }
    HealthCheck *health = &route->health;
    health->interval_ms = CHECK_INTERVAL_DEFAULT_MS;
    if (!json_read_ranged(text, tokens, count, check, "interval_ms", CHECK_INTERVAL_MIN_MS, CHECK_INTERVAL_MAX_MS,
                          &health->interval_ms)) {
        set_error("route %d: health_check interval_ms must be a whole number from 10 to 86400000", index);
        return false;
    }
    health->timeout_ms = CHECK_TIMEOUT_DEFAULT_MS;
    if (!json_read_ranged(text, tokens, count, check, "timeout_ms", 1, CHECK_TIMEOUT_MAX_MS, &health->timeout_ms)) {
        set_error("route %d: health_check timeout_ms must be a whole number from 1 to 60000", index);
        return false;
    }
    // Copied last, so a refused interval or timeout leaves health->path as it was.
    json_copy_text(text, &tokens[path], health->path, sizeof health->path);
    return true;
}

// The keys that only a list of targets gives a meaning.
static bool load_target_keys(const char *text, const JsonToken *tokens, int32_t count, int32_t object, int32_t index,
                             Route *route)
{
    // The loaders run one after another and stop at the first failure, so the message set is about
    // the first bad key.
    if (!load_balance(text, tokens, count, object, index, route))
        return false;
    route->max_fails = MAX_FAILS_DEFAULT;
    if (!json_read_ranged(text, tokens, count, object, "max_fails", 1, MAX_FAILS_MAX, &route->max_fails)) {
        set_error("route %d: max_fails must be a whole number from 1 to 100", index);
        return false;
    }
    route->fail_timeout_ms = FAIL_TIMEOUT_DEFAULT_MS;
    if (!json_read_ranged(text, tokens, count, object, "fail_timeout_ms", 1, FAIL_TIMEOUT_MAX_MS,
                          &route->fail_timeout_ms)) {
        set_error("route %d: fail_timeout_ms must be a whole number from 1 to 86400000", index);
        return false;
    }
    return load_health_check(text, tokens, count, object, index, route);
}

bool route_targets_load(const char *text, const JsonToken *tokens, int32_t count, int32_t object, int32_t index,
                        Route *route)
{
    route->max_fails = MAX_FAILS_DEFAULT;
    route->fail_timeout_ms = FAIL_TIMEOUT_DEFAULT_MS;
    // On the route, the header every target is sent unless it names its own.
    int32_t send_proxy = PROXY_SEND_NONE;
    if (!proxy_send_load(text, tokens, count, object, index, -1, &send_proxy))
        return false;
    for (int32_t t = 0; t < TARGET_MAX; t++)
        route->targets[t].send_proxy = send_proxy;
    int32_t list = json_find_key(text, tokens, count, object, "targets");
    if (list == -1) {
        if (has_key(text, tokens, count, object, "balance") || has_key(text, tokens, count, object, "max_fails") ||
            has_key(text, tokens, count, object, "fail_timeout_ms") ||
            has_key(text, tokens, count, object, "health_check")) {
            set_error("route %d: balance, max_fails, fail_timeout_ms and health_check need targets", index);
            return false;
        }
        // The route's own address is its one target.
        strcpy(route->targets[0].ip, route->target_ip);
        route->targets[0].port = route->target_port;
        route->targets[0].weight = 1;
        route->target_count = 1;
        return true;
    }
    if (has_key(text, tokens, count, object, "target_ip") || has_key(text, tokens, count, object, "target_port")) {
        set_error("route %d: targets and target_ip/target_port are exclusive", index);
        return false;
    }
    route->has_targets = 1;
    return load_target_list(text, tokens, count, list, index, route) &&
           load_target_keys(text, tokens, count, object, index, route);
}
