// Memory figures for the tests that look for growth. QUORVEL_SANITIZED is defined in a build with
// AddressSanitizer or ThreadSanitizer, whose allocators keep freed memory in quarantine and
// caches of their own and answer mallinfo2 with zeros: the figures only mean something without.
#pragma once

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVEL_SANITIZED 1
#endif
#endif

// Bytes the allocator has handed out and not had back; 0 under a sanitizer.
inline long heap_in_use(void)
{
#ifdef QUORVEL_SANITIZED
    return 0;
#else
    struct mallinfo2 info = mallinfo2();
    return (long)(info.uordblks + info.hblkhd);
#endif
}
