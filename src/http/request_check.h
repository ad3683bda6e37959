// The rules of the per-request mode for a request head the parser has accepted, and the head
// the backend gets in its place: what is refused, and how the rest is rebuilt.
#pragma once

#include <stddef.h>

#include "http/request_head.h"

// The longest method the parser knows ("UNSUBSCRIBE") fits with room to spare.
constexpr size_t CHECKED_METHOD_SIZE = 24;
// The rebuilt target: never longer than the target of a head of HEAD_BUF_SIZE bytes, plus "/".
constexpr size_t CHECKED_TARGET_SIZE = HEAD_BUF_SIZE + 1;

struct CheckedRequest {
    bool absolute;               // the target named its authority, which replaces Host
    bool has_host;               // the head has a Host line
    char method[CHECKED_METHOD_SIZE];
    char target[CHECKED_TARGET_SIZE];  // origin form, dot-segments removed: what the backend gets
    size_t target_length;
    char path[HEAD_PATH_SIZE];   // the target's first bytes, for the route choice
    char host_header[HEAD_HOST_SIZE];  // the authority or the Host value, port included
    char host_name[HEAD_HOST_SIZE];    // host_header without its port
};

// Checks the head of length bytes (from its request line to its blank line) of an HTTP/1.minor
// request: a request line of three parts between single spaces, a target without fragment in
// origin form (or "*" for OPTIONS, routed as "/") or absolute http(s) form without userinfo, a
// path that stays below the root and holds no "\" and no "/" or "." in an escape, one valid Host
// (none needed in HTTP/1.0), no empty Transfer-Encoding and none at all in HTTP/1.0, no field
// name that reads as Content-Length, Transfer-Encoding, Host or Connection with "_" for "-".
// False for a request to refuse with a 400.
bool request_check(const char *head, size_t length, int minor, CheckedRequest *checked);

// Writes the head the backend gets into out (capacity bytes): the request line rebuilt as method,
// target and HTTP/1.1, a Host line of the authority (or of implied_host where there was none,
// which X-Forwarded-Host then carries too), the end-to-end lines of head with Content-Length
// written without leading zeros, Connection: upgrade for an upgrade, and the proxy's forwarding
// lines. Returns its length, or 0 when it does not fit.
size_t request_head_rebuild(const CheckedRequest *checked, const char *head, size_t length, bool upgrade,
                            const char *implied_host, const char *peer_ip, bool is_tls, char *out, size_t capacity);
