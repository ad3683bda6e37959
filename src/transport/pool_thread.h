// Creation of the two threads that serve one client connection.
#pragma once

#include <pthread.h>
#include <stddef.h>

// 256 KiB. The deepest path of a pool thread holds the request head (about 19 KiB) and the
// forwarded head (about 17 KiB), or a relay chunk (16 KiB), or the TLS handshake's frames; all of
// them run in a quarter of this. Only the pages a thread touches become resident.
constexpr size_t POOL_THREAD_STACK_SIZE = 262144;

// Starts a joinable thread running entry(arg) on a POOL_THREAD_STACK_SIZE stack. False when
// the thread could not be created.
bool pool_thread_start(pthread_t *thread, void *(*entry)(void *), void *arg);
