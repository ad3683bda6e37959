// A loopback HTTP/1.1 backend that keeps its connections open and counts them, for the tests of
// backend connection reuse: how many it accepted, how many are open, which connection answered.
#pragma once

#include <condition_variable>
#include <string>
#include <vector>

#include "support/threaded_backend.h"

// What a connection does once it has answered; all off: it serves requests until the peer
// closes.
struct KeepAliveBehaviour {
    int answers = 0;                 // > 0: after this many answers...
    bool silent_close = false;       // ...closes at once (false) or reads the next request and
                                     // closes without answering it (true)
    int idle_close_ms = 0;           // > 0: closes after this long without a request
    int junk_after_ms = 0;           // > 0: writes unasked bytes after this long without a request
    std::string name;                // not empty: every answer carries "X-Backend: NAME"
    int answer_delay_ms = 0;         // > 0: every answer waits this long after its request
};

// Requests it understands: any method and path, with an optional Content-Length body. The
// answer is 200 with the body "conn=N PATH" (N counts the connections from 1); HEAD gets the head
// only. A request for /hold/N... is answered once the backend has read N /hold requests in all
// since it started (or after 10 s): N requests held at once need N connections at once.
struct KeepAliveBackend : ThreadedBackend {
    KeepAliveBehaviour behaviour;
    std::vector<std::string> requests;  // "METHOD PATH BODY" of every request read
    int held = 0;                       // /hold requests read so far
    std::condition_variable held_more;
    // A GET of /health is answered with this status (and its Host kept), for health checks.
    std::atomic<int> health_status{200};
    std::string health_host;
};

bool keepalive_backend_start(KeepAliveBackend *backend, KeepAliveBehaviour behaviour = {});
void keepalive_backend_stop(KeepAliveBackend *backend);

// How many requests for exactly this method and path the backend read.
int keepalive_backend_seen(KeepAliveBackend *backend, const std::string &method, const std::string &path);

// Polls until the backend has exactly want connections open; false after timeout_ms.
bool keepalive_backend_wait_open(KeepAliveBackend *backend, int want, int timeout_ms);

// The answer the backend gives to a GET of path on connection number conn.
std::string keepalive_answer(int conn, const std::string &path);
