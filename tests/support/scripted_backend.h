// The scripted backend: answers each request from a function of its head and records what it
// received, for the per-request tests that need a backend's exact behaviour.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

#include "support/threaded_backend.h"

// The answer a scripted backend gives to one request: bytes to send, and whether to close after.
struct Scripted {
    std::string bytes;
    bool close_after;
    int close_delay_ms = 0;      // with close_after: the wait before the close, reading nothing
};
using Responder = std::function<Scripted(const std::string &head)>;

// A backend on a loopback port that records every request (head and Content-Length body) and
// every byte it received, and answers each request from a script. It sends "100 Continue" to a
// head that expects it before reading the body. A 101 answer turns the connection into an echo
// that first says "hello\n".
struct ScriptBackend : ThreadedBackend {
    Responder responder;
    std::vector<std::string> requests;
    std::string raw;
};

bool script_start(ScriptBackend *backend, Responder responder);
void script_stop(ScriptBackend *backend);

// Every request read so far, whole; every byte received so far.
std::vector<std::string> script_requests(ScriptBackend *backend);
std::string script_raw(ScriptBackend *backend);

// Polls until the backend has received want bytes in all (3 s at most); what it has then.
std::string wait_raw(ScriptBackend *backend, size_t want);
