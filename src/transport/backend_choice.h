// Choice of a route's backend for each try of a request, and the health that steers it: the
// functions every engine calls, whatever it waits on.
#pragma once

#include <stdint.h>

#include "core/proxy_state.h"

// All the tries of one request together: one connect may use its whole 5 s, and another target
// still gets its chance after it.
constexpr int32_t BACKEND_TRIES_LIMIT_MS = 10000;

// One bit per target of a route.
static_assert(TARGET_MAX < 32, "a TargetSet holds every target of a route");
typedef uint32_t TargetSet;

// What the tries of one request have used so far.
struct TargetTries {
    TargetSet tried;         // targets that failed this request, each tried at most once
    bool may_reuse;          // an idle pooled connection may still be taken
    int32_t counted;         // the target whose hit this request has counted; -1 none yet
    long long end_ms;        // monotonic_ms after which no further try starts
};

void target_tries_begin(TargetTries *tries, long long now_ms);

// The target for the next try of a request from client_ip (client_ip balance): one not in
// tried, the healthy ones first by the route's balance; when none of those is left, any one not
// tried, so that a route whose targets are all down is tried rather than refused. -1 when every
// target was tried. The chosen one counts as in flight (for least connections) until
// target_release.
int32_t target_choose(Route *route, const char *client_ip, TargetSet tried, long long now_ms);
void target_release(Route *route, int32_t index);

// The target for the next try of a request: target_choose over the targets the tries have not
// used, while their time lasts; -1 once none is left.
int32_t target_next(Route *route, const char *client_ip, const TargetTries *tries, long long now_ms);

// A try's connect to the chosen target failed: an error and a failure of the target, which is
// released and not tried again for this request.
void target_try_failed(Route *route, int32_t index, TargetTries *tries, long long now_ms);

// Whether a connect's errno is the proxy's own want of a descriptor or of memory for the socket
// (EMFILE, ENFILE, ENOBUFS, ENOMEM), which says nothing of the target.
bool connect_error_is_local(int error);

// A try's connect to the chosen target failed with error (an errno value; 0 when none applies,
// as for a connect that ran out of time): target_try_failed, or for an error of the proxy's own
// a local error of the route, the target released and not tried again for this request but its
// errors and its health untouched. Both engines' connects end here.
void target_connect_failed(Route *route, int32_t index, TargetTries *tries, long long now_ms, int error);

// A request reached the target (counted once per request and target), or its connect failed.
void target_count_hit(Route *route, int32_t index);
void target_count_error(Route *route, int32_t index);

// Passive health: a connect that failed or an answer that never began; max_fails of them within
// fail_timeout_ms take the target out for fail_timeout_ms. An answer that began puts it back.
void target_failed(Route *route, int32_t index, long long now_ms);
void target_answered(Route *route, int32_t index);

// Active health: one check's outcome; max_fails failed checks in a row take the target out
// until one passes.
void target_checked(Route *route, int32_t index, bool passed);

// What the health checks decided of a target is forgotten (a reload dropped or changed its
// route's check): it counts as up as far as checks go. Passive failures stay.
void target_check_reset(TargetState *state);

bool target_is_up(const Target *target, long long now_ms);

// The choice rules by themselves, over candidates (a non-empty set of the count targets).
// Smooth weighted round robin: moves the scores of the candidates.
int32_t choose_round_robin(Target *targets, int32_t count, TargetSet candidates);
// Fewest in flight; among those, round robin by weight.
int32_t choose_least_connections(Target *targets, int32_t count, TargetSet candidates);
// Highest weighted hash of the client with each target's address: a client keeps its target
// while that target stays a candidate, and losing one moves only the clients it had.
int32_t choose_client_hash(const Target *targets, int32_t count, TargetSet candidates, const char *client_ip);

// Whether two routes are the same route: host, path prefix and target.
bool route_same(const Route *a, const Route *b);

// Whether target a of route_a and target b of route_b are the same backend of the same route:
// route host and path prefix, target address and port.
bool target_same(const Route *route_a, const Target *a, const Route *route_b, const Target *b);
