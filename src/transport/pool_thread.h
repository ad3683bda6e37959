// Creation of the thread pool's threads, which serve client connections and their relays.
#pragma once

#include <pthread.h>
#include <stddef.h>

// 256 KiB. The deepest path is the per-request mode's (session/per_request.cpp): its session
// record holds the client, backend and outgoing buffers, about 65 KiB, with a request's facts
// about 67 KiB; a TLS session adds its 4 KiB read-ahead above it and an upgrade's raw relay a
// 16 KiB chunk below it, about 88 KiB in all, and the library calls made from there (llhttp, an
// Mbed TLS read or write) a few KiB more. The tunnel mode holds the request head (about 19 KiB)
// and the forwarded head (about 17 KiB), a relay thread one chunk (16 KiB), and the TLS
// handshake runs before either mode's frame exists. Every path stays within half of this. Only
// the pages a thread touches become resident.
constexpr size_t POOL_THREAD_STACK_SIZE = 262144;

// Starts a joinable thread running entry(arg) on a POOL_THREAD_STACK_SIZE stack. False when
// the thread could not be created.
bool pool_thread_start(pthread_t *thread, void *(*entry)(void *), void *arg);
