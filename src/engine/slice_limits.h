// How much work one connection does in a slice before its loop turns to its other connections.
#pragma once

#include <stddef.h>

// Bytes a connection moves in a slice: one direction of a relay, or a request and its response.
constexpr size_t SLICE_BYTES = (size_t)256 << 10;
// Handshake steps in a slice: each costly one (a signature, a key exchange) is a step of its own.
constexpr int HANDSHAKE_STEPS_PER_SLICE = 2;
// Reads of a request head in a slice.
constexpr int HEAD_READS_PER_SLICE = 4;
// Requests of a pipelined batch served in a slice.
constexpr int REQUESTS_PER_SLICE = 8;
