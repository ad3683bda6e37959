// QUORVEL_SANITIZED in a build with AddressSanitizer or ThreadSanitizer, whose allocators keep
// freed memory in quarantine and caches of their own and answer mallinfo2 with zeros: memory
// figures are only meaningful without it.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVEL_SANITIZED 1
#endif
#endif
