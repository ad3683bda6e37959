// Pool threads get a small explicit stack. With the default 8 MiB stack the C library's cache
// of stacks from ended threads holds only a handful, so at a high connection rate nearly every
// new connection maps two fresh stacks and unmaps two old ones, and those address-space changes
// serialise all threads of the process; small stacks are taken from the cache instead.
#include "transport/pool_thread.h"

bool pool_thread_start(pthread_t *thread, void *(*entry)(void *), void *arg)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    bool started = pthread_attr_setstacksize(&attributes, POOL_THREAD_STACK_SIZE) == 0 &&
                   pthread_create(thread, &attributes, entry, arg) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}
