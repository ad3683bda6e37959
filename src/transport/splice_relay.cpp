// Zero-copy relay moves: splice(2) takes a socket's received bytes into a pipe and gives them to
// the other socket, so that a plain client's bytes never cross into user space. The pipe is
// kept by its thread, so a reused pool thread pays for it once.
#include "transport/splice_relay.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

// Asked of one receive; a pipe holds 64 KiB unless resized, and that is what a chunk becomes.
constexpr size_t SPLICE_REQUEST_BYTES = 1 << 20;

static thread_local SplicePipe t_pipe = {-1, -1};
static bool g_splice_enabled = true;

void splice_set_enabled(bool enabled)
{
    g_splice_enabled = enabled;
}

bool splice_enabled(void)
{
    return g_splice_enabled;
}

SplicePipe *splice_thread_pipe(void)
{
    if (!g_splice_enabled)
        return nullptr;
    if (t_pipe.read_fd == -1) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return nullptr;
        t_pipe.read_fd = fds[0];
        t_pipe.write_fd = fds[1];
    }
    return &t_pipe;
}

static void pipe_close(SplicePipe *pipe)
{
    if (pipe->read_fd == -1)
        return;
    close(pipe->read_fd);
    close(pipe->write_fd);
    pipe->read_fd = -1;
    pipe->write_fd = -1;
}

void splice_thread_release(void)
{
    pipe_close(&t_pipe);
}

long splice_receive(int from_fd, SplicePipe *pipe)
{
    for (;;) {
        ssize_t n = splice(from_fd, nullptr, pipe->write_fd, nullptr, SPLICE_REQUEST_BYTES, SPLICE_F_MOVE);
        if (n > 0)
            return (long)n;
        if (n == 0)
            return SPLICE_END;
        if (errno == EINTR)
            continue;
        return errno == EINVAL || errno == ENOSYS ? SPLICE_UNSUPPORTED : SPLICE_END;
    }
}

void splice_block_sigpipe(void)
{
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);
}

// The signal a failed splice raised, blocked (splice_block_sigpipe), is taken from the thread.
static void take_pending_sigpipe(void)
{
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    timespec no_wait = {0, 0};
    (void)sigtimedwait(&sigpipe, nullptr, &no_wait);
}

bool splice_send_all(SplicePipe *pipe, int to_fd, size_t len)
{
    while (len > 0) {
        ssize_t n = splice(pipe->read_fd, nullptr, to_fd, nullptr, len, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0 && errno == EPIPE)
                take_pending_sigpipe();
            pipe_close(pipe);
            return false;
        }
        len -= (size_t)n;
    }
    return true;
}

long splice_move_now(int from_fd, int to_fd, size_t len)
{
    for (;;) {
        ssize_t n = splice(from_fd, nullptr, to_fd, nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0)
            return (long)n;
        if (n == 0)
            return SPLICE_END;
        if (errno == EINTR)
            continue;
        int error = errno;
        if (error == EAGAIN)
            return SPLICE_AGAIN;
        if (error == EPIPE)
            take_pending_sigpipe();
        return error == EINVAL || error == ENOSYS ? SPLICE_UNSUPPORTED : SPLICE_END;
    }
}
