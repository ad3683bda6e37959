// Zero-copy moves for the relay of a plain client: socket to pipe to socket inside the kernel.
#pragma once

#include <stddef.h>

// A pipe that carries one chunk at a time between two sockets; empty between chunks.
struct SplicePipe {
    int read_fd;     // -1 while the pipe is not open
    int write_fd;
};

// splice_receive outcomes besides a positive byte count.
constexpr long SPLICE_END = -1;          // the source ended or failed
constexpr long SPLICE_UNSUPPORTED = -2;  // these descriptors cannot be spliced; nothing moved

// The calling thread's pipe, opened on first use and kept for its next relays; null when no
// pipe can be had (or zero copy is switched off), and the relay copies through its buffer.
SplicePipe *splice_thread_pipe(void);

// Closes the calling thread's pipe; each pool thread calls it before it ends.
void splice_thread_release(void);

// Moves what from_fd has to give, at most the pipe's capacity, into the empty pipe; blocks until
// something arrives. A byte count, SPLICE_END or SPLICE_UNSUPPORTED.
long splice_receive(int from_fd, SplicePipe *pipe);

// Moves all len bytes of the pipe into to_fd. False when the peer is gone or on error; the
// pipe is then closed, since it may still hold bytes, and the next use opens a fresh one.
bool splice_send_all(SplicePipe *pipe, int to_fd, size_t len);

// For an event loop: moves at most len bytes from from_fd to to_fd (one of them a pipe) without
// waiting. A byte count, SPLICE_END when the source has ended or either side failed,
// SPLICE_AGAIN when nothing can move now, or SPLICE_UNSUPPORTED.
constexpr long SPLICE_AGAIN = -3;
long splice_move_now(int from_fd, int to_fd, size_t len);

// splice has no MSG_NOSIGNAL: a splice to a closed peer raises SIGPIPE for the calling thread.
// Every thread that may splice blocks it with this first; it stays pending then and is taken
// where it arises, leaving nothing behind for a later unblocking.
void splice_block_sigpipe(void);

// Whether the relays of plain clients may use splice at all.
bool splice_enabled(void);

// Tests run the plain relay through the buffer too, to show that both paths behave alike.
void splice_set_enabled(bool enabled);
