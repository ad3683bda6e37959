// A stand-in for the client side of a session in the fuzz targets: client_read hands out the
// bytes of a script in chunks whose sizes, and the retries in between, come from the input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "transport/request_head_read.h"

struct ScriptedFeed {
    const uint8_t *data;
    size_t size;
    size_t pos;
    size_t max_chunk;          // 0: every read takes all that fits (one-shot)
    uint32_t rng;              // xorshift state for chunk sizes and retries
    uint32_t retry_one_in;     // a read answers CLIENT_RETRY about once in this many; 0: never
    size_t last_chunk;         // size of the most recent read that delivered bytes
    int32_t retry_pending;     // set by a CLIENT_RETRY until client_wait_retry is called
    const RequestHead *head;   // the head being read, to check where client_read writes
};

// The feed that client_read serves; one at a time, the fuzz targets run single-threaded.
extern ScriptedFeed g_feed;

[[noreturn]] void fuzz_fail(const char *what, long detail);

inline void fuzz_require(bool ok, const char *what, long detail = 0)
{
    if (!ok)
        fuzz_fail(what, detail);
}

// Reads a head from data through request_head_read. max_chunk 0 delivers each read whole,
// otherwise reads of 1 to max_chunk bytes chosen by seed, with retries one in retry_one_in.
bool scripted_head_read(const uint8_t *data, size_t size, size_t max_chunk, uint32_t seed, uint32_t retry_one_in,
                        RequestHead *head);
