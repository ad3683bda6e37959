// A free list of non-blocking pipes per event loop, bounded so that a burst of transfers leaves
// no more descriptors behind than a handful.
#include "engine/pipe_pool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

// Empty pipes kept for the next transfers of the loop.
constexpr int32_t PIPE_POOL_KEEP = 16;

LoopPipe *pipe_pool_take(PipePool *pool)
{
    LoopPipe *pipe = pool->free_list;
    if (pipe != nullptr) {
        pool->free_list = pipe->next;
        pool->free_count--;
        return pipe;
    }
    pipe = (LoopPipe *)malloc(sizeof *pipe);
    if (pipe == nullptr)
        return nullptr;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        free(pipe);
        return nullptr;
    }
    pipe->read_fd = fds[0];
    pipe->write_fd = fds[1];
    pipe->next = nullptr;
    return pipe;
}

void pipe_discard(LoopPipe *pipe)
{
    close(pipe->read_fd);
    close(pipe->write_fd);
    free(pipe);
}

void pipe_pool_give(PipePool *pool, LoopPipe *pipe)
{
    if (pool->free_count >= PIPE_POOL_KEEP) {
        pipe_discard(pipe);
        return;
    }
    pipe->next = pool->free_list;
    pool->free_list = pipe;
    pool->free_count++;
}

void pipe_pool_close(PipePool *pool)
{
    while (pool->free_list != nullptr) {
        LoopPipe *pipe = pool->free_list;
        pool->free_list = pipe->next;
        pipe_discard(pipe);
    }
    pool->free_count = 0;
}
