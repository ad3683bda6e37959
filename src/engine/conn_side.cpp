// A connection's sockets as the loop drives them: reads and writes that never wait, and the
// readiness flags they clear when the kernel or the TLS session has nothing for them.
#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/worker.h"

// A backend socket call's result in client_read_now's terms.
static long socket_outcome(ssize_t n)
{
    if (n > 0)
        return (long)n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return CLIENT_RETRY;
    return CLIENT_END;
}

// A call on side that found nothing to do waits for what it asked for: the flag of that
// readiness was wrong and is cleared, and so is the flag of the call itself, which cannot go on
// before it (a TLS read may wait for room to write, a TLS write for bytes to read).
void conn_side_blocked(Conn *conn, ConnSide *side, bool reading)
{
    short wanted = reading ? POLLIN : POLLOUT;
    if (side->kind == SIDE_CLIENT)
        wanted = conn->stream.retry_events;
    if (wanted == POLLIN)
        side->readable = false;
    else
        side->writable = false;
    if (reading)
        side->readable = false;
    else
        side->writable = false;
}

// A read that returned less than it asked for of a socket has taken everything the socket held:
// whatever comes after it raises a new edge, so the read that would only say so is saved. Not
// after the peer's close or an error was signalled (what follows the bytes is the end, and no
// edge will tell of it again); through TLS only when the session and its read-ahead are empty
// too (socket_reads_before: the stream's count of socket reads before this one).
static bool read_drained(const Conn *conn, const ConnSide *side, long n, size_t cap, uint32_t socket_reads_before)
{
    if (n <= 0 || side->ended)
        return false;
    if (side->kind == SIDE_CLIENT && conn->stream.is_tls)
        return client_tls_read_drained(&conn->stream, socket_reads_before);
    return (size_t)n < cap && (side->kind == SIDE_BACKEND || side->kind == SIDE_CLIENT);
}

long conn_side_read(Conn *conn, ConnSide *side, void *buf, size_t cap)
{
    uint32_t socket_reads_before = conn->stream.socket_reads;
    long n = side->kind == SIDE_CLIENT      ? client_read_now(&conn->stream, buf, cap)
             : side->kind == SIDE_H2_STREAM ? side->ops->read(conn, buf, cap)
                                            : socket_outcome(recv(side->fd, buf, cap, MSG_DONTWAIT));
    if (n == CLIENT_RETRY)
        conn_side_blocked(conn, side, true);
    else if (read_drained(conn, side, n, cap, socket_reads_before))
        side->readable = false;
    return n;
}

long conn_side_write(Conn *conn, ConnSide *side, const void *buf, size_t len)
{
    long n = side->kind == SIDE_CLIENT      ? client_write_now(&conn->stream, buf, len)
             : side->kind == SIDE_H2_STREAM ? side->ops->write(conn, buf, len)
                                            : socket_outcome(send(side->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL));
    if (n == CLIENT_RETRY)
        conn_side_blocked(conn, side, false);
    return n;
}

// Out of the loop's set before the close: a descriptor that a forked child of the host still
// holds for a moment would otherwise stay in the set, its events naming a freed record.
void conn_side_close(Conn *conn, ConnSide *side)
{
    if (side->fd == -1)
        return;
    (void)epoll_ctl(conn->worker->epoll_fd, EPOLL_CTL_DEL, side->fd, nullptr);
    close(side->fd);
    side->fd = -1;
}
