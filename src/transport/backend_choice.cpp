// Backend choice and passive and active health over a route's targets. A route's lock (one per
// snapshot) guards the moves of its round-robin scores; a target's state, shared by the
// snapshots that list it, has its own lock for the health changes. The counters and the fields
// the report reads are atomic, so that it reads them without a lock.
#include "transport/backend_choice.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

constexpr uint64_t FNV_OFFSET = 14695981039346656037ULL;
constexpr uint64_t FNV_PRIME = 1099511628211ULL;

void target_tries_begin(TargetTries *tries, long long now_ms)
{
    tries->tried = 0;
    tries->may_reuse = true;
    tries->counted = -1;
    tries->end_ms = now_ms + BACKEND_TRIES_LIMIT_MS;
}

int32_t target_next(Route *route, const char *client_ip, const TargetTries *tries, long long now_ms)
{
    if (now_ms >= tries->end_ms)
        return -1;
    return target_choose(route, client_ip, tries->tried, now_ms);
}

void target_try_failed(Route *route, int32_t index, TargetTries *tries, long long now_ms)
{
    target_release(route, index);
    target_count_error(route, index);
    target_failed(route, index, now_ms);
    tries->tried |= 1U << index;
}

bool connect_error_is_local(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A route of one target_ip/target_port has only its route's errors in the report: a local
// failure stays counted there too, as it was before local errors were told apart.
void target_connect_failed(Route *route, int32_t index, TargetTries *tries, long long now_ms, int error)
{
    if (!connect_error_is_local(error)) {
        target_try_failed(route, index, tries, now_ms);
        return;
    }
    target_release(route, index);
    atomic_add_i64(&route->counters->local_errors, 1);
    if (!route->has_targets)
        atomic_add_i64(&route->counters->errors, 1);
    tries->tried |= 1U << index;
}

bool target_is_up(const Target *target, long long now_ms)
{
    return atomic_load_i32(&target->state->check_down) == 0 && now_ms >= atomic_load_i64(&target->state->down_until_ms);
}

int32_t choose_round_robin(Target *targets, int32_t count, TargetSet candidates)
{
    int64_t total = 0;
    int32_t best = -1;
    for (int32_t i = 0; i < count; i++) {
        if ((candidates & (1U << i)) == 0)
            continue;
        targets[i].current += targets[i].weight;
        total += targets[i].weight;
        if (best == -1 || targets[i].current > targets[best].current)
            best = i;
    }
    targets[best].current -= total;
    return best;
}

int32_t choose_least_connections(Target *targets, int32_t count, TargetSet candidates)
{
    int64_t fewest = INT64_MAX;
    TargetSet tied = 0;
    for (int32_t i = 0; i < count; i++) {
        if ((candidates & (1U << i)) == 0)
            continue;
        int64_t busy = atomic_load_i64(&targets[i].state->in_flight);
        if (busy < fewest) {
            fewest = busy;
            tied = 0;
        }
        if (busy == fewest)
            tied |= 1U << i;
    }
    return choose_round_robin(targets, count, tied);
}

static uint64_t fnv_add(uint64_t hash, const char *text)
{
    for (; *text != '\0'; text++)
        hash = (hash ^ (unsigned char)*text) * FNV_PRIME;
    return (hash ^ 0xff) * FNV_PRIME;
}

// Spreads the bits of a hash over the whole word (the finaliser of splitmix64).
static uint64_t mix(uint64_t x)
{
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Weighted rendezvous hashing: each target scores weight / -ln(u) for a u in (0, 1) drawn from
// the client's and the target's addresses, so a target wins a share of clients in proportion
// to its weight and its score never depends on the other targets.
static double client_score(const Target *target, uint64_t client_hash)
{
    char port[8];
    snprintf(port, sizeof port, "%d", target->port);
    uint64_t hash = mix(fnv_add(fnv_add(client_hash, target->ip), port));
    double unit = ((double)(hash >> 11) + 0.5) / 9007199254740992.0;
    return -(double)target->weight / log(unit);
}

int32_t choose_client_hash(const Target *targets, int32_t count, TargetSet candidates, const char *client_ip)
{
    uint64_t client_hash = fnv_add(FNV_OFFSET, client_ip);
    int32_t best = -1;
    double best_score = 0;
    for (int32_t i = 0; i < count; i++) {
        if ((candidates & (1U << i)) == 0)
            continue;
        double score = client_score(&targets[i], client_hash);
        if (best == -1 || score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

int32_t target_choose(Route *route, const char *client_ip, TargetSet tried, long long now_ms)
{
    int32_t count = route->target_count;
    TargetSet all = (1U << count) - 1;
    TargetSet untried = all & ~tried;
    if (untried == 0)
        return -1;
    int32_t chosen = 0;
    if (count > 1) {
        pthread_mutex_lock(&route->lock);
        TargetSet healthy = 0;
        for (int32_t i = 0; i < count; i++) {
            if ((untried & (1U << i)) != 0 && target_is_up(&route->targets[i], now_ms))
                healthy |= 1U << i;
        }
        TargetSet candidates = healthy != 0 ? healthy : untried;
        if (route->balance == BALANCE_LEAST_CONNECTIONS)
            chosen = choose_least_connections(route->targets, count, candidates);
        else if (route->balance == BALANCE_CLIENT_IP)
            chosen = choose_client_hash(route->targets, count, candidates, client_ip);
        else
            chosen = choose_round_robin(route->targets, count, candidates);
        // Inside the lock, so that the next choice of least connections sees it.
        if (route->balance == BALANCE_LEAST_CONNECTIONS)
            atomic_add_i64(&route->targets[chosen].state->in_flight, 1);
        pthread_mutex_unlock(&route->lock);
    }
    return chosen;
}

// Only least connections reads the count: other routes, a single target's above all, spare
// every request two shared additions.
void target_release(Route *route, int32_t index)
{
    if (route->balance == BALANCE_LEAST_CONNECTIONS)
        atomic_add_i64(&route->targets[index].state->in_flight, -1);
}

// A route of one target_ip/target_port counts into the route's counters, a route with targets
// into its targets' only: the report sums them, so that a reload that keeps some targets keeps
// their share of the route's counts.
void target_count_hit(Route *route, int32_t index)
{
    if (route->has_targets)
        atomic_add_i64(&route->targets[index].state->hits, 1);
    else
        atomic_add_i64(&route->counters->hits, 1);
}

void target_count_error(Route *route, int32_t index)
{
    if (route->has_targets)
        atomic_add_i64(&route->targets[index].state->errors, 1);
    else
        atomic_add_i64(&route->counters->errors, 1);
}

void target_failed(Route *route, int32_t index, long long now_ms)
{
    TargetState *state = route->targets[index].state;
    pthread_mutex_lock(&state->lock);
    // The count of failures runs for fail_timeout_ms from the first one.
    if (atomic_load_i64(&state->fails) == 0 || now_ms - atomic_load_i64(&state->fail_window_ms) >= route->fail_timeout_ms) {
        atomic_store_i64(&state->fails, 0);
        atomic_store_i64(&state->fail_window_ms, now_ms);
    }
    atomic_add_i64(&state->fails, 1);
    if (atomic_load_i64(&state->fails) >= route->max_fails) {
        atomic_store_i64(&state->down_until_ms, now_ms + route->fail_timeout_ms);
        atomic_store_i64(&state->fails, 0);
    }
    pthread_mutex_unlock(&state->lock);
}

void target_answered(Route *route, int32_t index)
{
    TargetState *state = route->targets[index].state;
    // The common case, a target with no failure on record, takes no lock.
    if (atomic_load_i64(&state->fails) == 0 && atomic_load_i64(&state->down_until_ms) == 0)
        return;
    pthread_mutex_lock(&state->lock);
    atomic_store_i64(&state->fails, 0);
    atomic_store_i64(&state->down_until_ms, 0);
    pthread_mutex_unlock(&state->lock);
}

void target_checked(Route *route, int32_t index, bool passed)
{
    TargetState *state = route->targets[index].state;
    pthread_mutex_lock(&state->lock);
    if (passed) {
        atomic_store_i32(&state->check_fails, 0);
        atomic_store_i32(&state->check_down, 0);
        // A target that answers its check is back at once, whatever requests saw before.
        atomic_store_i64(&state->fails, 0);
        atomic_store_i64(&state->down_until_ms, 0);
    } else {
        int32_t fails = atomic_load_i32(&state->check_fails) + 1;
        atomic_store_i32(&state->check_fails, fails);
        if (fails >= route->max_fails)
            atomic_store_i32(&state->check_down, 1);
    }
    pthread_mutex_unlock(&state->lock);
}

bool route_same(const Route *a, const Route *b)
{
    return a->target_port == b->target_port && strcmp(a->host, b->host) == 0 &&
           strcmp(a->path_prefix, b->path_prefix) == 0 && strcmp(a->target_ip, b->target_ip) == 0;
}

bool target_same(const Route *route_a, const Target *a, const Route *route_b, const Target *b)
{
    return a->port == b->port && strcmp(a->ip, b->ip) == 0 && strcmp(route_a->host, route_b->host) == 0 &&
           strcmp(route_a->path_prefix, route_b->path_prefix) == 0;
}

void target_check_reset(TargetState *state)
{
    pthread_mutex_lock(&state->lock);
    atomic_store_i32(&state->check_fails, 0);
    atomic_store_i32(&state->check_down, 0);
    pthread_mutex_unlock(&state->lock);
}
