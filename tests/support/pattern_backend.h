// A loopback HTTP backend on one thread for load and fault tests: any number of connections at
// once, each answered with a body derived from its request, so that a client can check every
// byte it gets through the proxy.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>

// Requests it understands (one per connection; it closes after answering):
//   GET /pattern/SIZE/SEED   200 with Content-Length SIZE, X-Body-Checksum and pattern_body
//   GET /endless/SEED        200 without a length, then pattern_body(ENDLESS_PERIOD, SEED) over
//                            and over until the peer goes away
//   POST /sink ...           reads and drops the body until the peer closes; never answers
//   anything else            404 with an empty body
// The endless stream repeats its pattern with this period, so that it costs its sender nothing
// but the sends.
constexpr size_t ENDLESS_PERIOD = 65536;

struct PatternBackend {
    int listen_fd = -1;
    int port = 0;
    int wake_fd = -1;
    int poll_fd = -1;
    std::thread thread;
    std::atomic<long> answered{0};     // GET /pattern responses sent in full
    std::atomic<long> open{0};         // connections open right now
};

bool pattern_backend_start(PatternBackend *backend);
void pattern_backend_stop(PatternBackend *backend);

// Byte number index of the body for seed: depends on both, so a body sent to the wrong client, a
// lost or a repeated chunk all show.
inline char pattern_byte(uint32_t seed, size_t index)
{
    uint32_t x = (uint32_t)index * 2654435761u + seed * 40503u + (uint32_t)(index >> 12);
    return (char)(x >> 24);
}
std::string pattern_body(size_t size, uint32_t seed);
// FNV-1a of the text, as 16 hex digits: the X-Body-Checksum value.
std::string body_checksum(const std::string &body);

// The request for GET /pattern/SIZE/SEED, with Connection: close.
std::string pattern_request(size_t size, uint32_t seed);

// Checks a whole response to pattern_request(size, seed): status, length, checksum and body.
// Returns "" when it is right, else what is wrong.
std::string pattern_response_error(const std::string &response, size_t size, uint32_t seed);
