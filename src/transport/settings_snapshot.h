// Settings snapshots: the one place where sessions of either engine read routes, limits and the
// TLS context. A session takes the current snapshot when it is accepted and releases it when it
// ends; a per-request session also moves to a newer one before each request. A reload publishes
// a new snapshot; the old one is freed when its last holder releases it.
#pragma once

#include "core/proxy_state.h"

// A zeroed snapshot with one holder, the caller; nullptr with the message set.
Settings *settings_new(void);

// Makes a loaded snapshot ready for sessions: route counters and target states (a route or
// target that previous lists the same keeps them), idle-connection pools, and the TLS context from cert_path and
// key_path when TLS is on. previous may be nullptr. False with the message set; what was made
// stays for settings_release. Host thread, before publishing.
bool settings_prepare(Settings *next, const Settings *previous, const char *cert_path, const char *key_path);

// Makes next the snapshot that sessions take from now on and gives up the record's reference to
// the one it replaces. The caller's reference to next becomes the record's. Host thread.
void settings_publish(Settings *next);

// The current snapshot, held until settings_release. Sessions call it at their accept.
Settings *settings_acquire(void);

// Another reference to a snapshot the caller holds already.
Settings *settings_hold(Settings *held);

// Gives up one reference; the last frees the snapshot with its pools and TLS context. Any thread.
void settings_release(Settings *settings);

// One more holder of a target's state, for a record that must not outlive it (a worker's idle
// connections of that target); target_state_release gives it back, and the last one frees it.
TargetState *target_state_hold(TargetState *state);
void target_state_release(TargetState *state);

// Before each request of a kept-alive connection: when a reload has published another snapshot,
// *held is released and replaced by the current one. Costs one atomic load otherwise.
void settings_refresh(Settings **held);

// At the stop, once no session holds a snapshot: frees the current one's TLS context. Its routes
// and counters stay for the report until the next start.
void settings_end_run(void);

