// The splice pipes of one event loop: a connection holds one only while bytes sit in it, so an
// idle connection costs no descriptor for them.
#pragma once

#include <stdint.h>

struct LoopPipe {
    int read_fd;
    int write_fd;
    LoopPipe *next;              // in the pipe pool's free list
};

struct PipePool {
    LoopPipe *free_list;
    int32_t free_count;
};

// An empty pipe from the pipe pool, or a new one; null when none can be made.
LoopPipe *pipe_pool_take(PipePool *pool);

// Takes back an empty pipe; beyond what the pipe pool keeps, it is closed.
void pipe_pool_give(PipePool *pool, LoopPipe *pipe);

// Closes a pipe that may still hold bytes.
void pipe_discard(LoopPipe *pipe);

// Closes every pipe the pipe pool keeps.
void pipe_pool_close(PipePool *pool);
