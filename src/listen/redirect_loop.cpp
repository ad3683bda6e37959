// The HTTPS redirect responder: answers each client on the plain port with one 301 that points
// to the same host and path on the TLS port. Its one thread watches all waiting clients at once.
#include "listen/listener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/redirect_answer.h"
#include "core/proxy_state.h"
#include "core/socket_io.h"
#include "transport/proxy_receive.h"
#include "transport/settings_snapshot.h"

constexpr size_t REDIRECT_REQUEST_SIZE = 4096;
constexpr size_t REDIRECT_RESPONSE_SIZE = 3072;
constexpr int REDIRECT_MAX_RECEIVES = 50;
// Clients read at once; more wait in the listen queue, or push out the one waiting longest.
constexpr int REDIRECT_PENDING_MAX = 64;
// A client's head normally arrives with its connect; one that has sent none by then is answered
// with what it sent.
constexpr int REDIRECT_CLIENT_WAIT_MS = 5000;

// One client whose request is being read. Clients are answered in any order, each as soon as
// its head is complete, it closes, or its wait is over.
struct PendingRedirect {
    int fd;
    int receives;
    size_t count;
    long long wait_end_ms;
    bool header_owed;                      // with proxy_protocol: its PROXY header is not in yet
    bool refused;                          // its header was refused: closed without a byte
    ProxyReceive header;
    char request[REDIRECT_REQUEST_SIZE];   // received bytes, NUL-terminated
};

// The clients the redirect thread watches at once. Static rather than on the thread's stack,
// whose size the host decides; only the redirect thread of the current run touches it.
static PendingRedirect g_pending[REDIRECT_PENDING_MAX];
static int g_pending_count;

// Answers the client with what it sent so far, in one send that cannot block the thread, and
// drops it from the list. A client whose PROXY header was refused, or never came, gets no byte.
static void answer_and_close(int index)
{
    PendingRedirect *client = &g_pending[index];
    if (client->header_owed && !client->refused)
        proxy_refused_count();
    char response[REDIRECT_RESPONSE_SIZE];
    size_t length = redirect_build_response(client->request, g.listen_port, response, sizeof response);
    if (!client->header_owed && !client->refused)
        (void)send(client->fd, response, length, MSG_NOSIGNAL);
    close(client->fd);
    g_pending[index] = g_pending[--g_pending_count];
}

// One read of a client that poll found readable; true when its request is complete.
static bool take_bytes(PendingRedirect *client)
{
    if (client->header_owed) {
        // The redirect names no client: what the header carries is not needed, only its end.
        ClientAddress unused;
        ProxyIntake intake = proxy_receive_now(client->fd, &client->header, &unused);
        if (intake == PROXY_INTAKE_WAIT)
            return false;
        client->refused = intake == PROXY_INTAKE_REFUSED;
        client->header_owed = false;
        if (client->refused)
            return true;
    }
    ssize_t n = recv(client->fd, client->request + client->count, REDIRECT_REQUEST_SIZE - 1 - client->count, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return false;
    if (n <= 0)
        return true;
    client->count += (size_t)n;
    client->request[client->count] = '\0';
    client->receives++;
    return strstr(client->request, "\r\n\r\n") != nullptr || client->receives == REDIRECT_MAX_RECEIVES ||
           client->count == REDIRECT_REQUEST_SIZE - 1;
}

// The client that has waited longest; the list is not empty.
static int oldest_pending(void)
{
    int oldest = 0;
    for (int i = 1; i < g_pending_count; i++)
        if (g_pending[i].wait_end_ms < g_pending[oldest].wait_end_ms)
            oldest = i;
    return oldest;
}

// Takes the clients waiting in the listen queue. With the list full, the client that has
// waited longest is answered to make room, so that no number of silent clients can keep a
// new one out.
static void accept_clients(int listen_fd)
{
    for (int taken = 0; taken < REDIRECT_PENDING_MAX && !atomic_load_i32(&g.stopping); taken++) {
        sockaddr_storage peer;
        socklen_t peer_length = sizeof peer;
        int fd = accept4(listen_fd, (sockaddr *)&peer, &peer_length, SOCK_NONBLOCK);
        if (fd == -1) {
            if (accept_failure_needs_pause(errno))
                usleep(ACCEPT_RETRY_PAUSE_US);
            return;
        }
        // Behind a balancer the redirect port takes the PROXY header as the main port does.
        Settings *settings = settings_acquire();
        bool header_owed = settings->proxy_protocol != 0;
        bool admitted = !header_owed || proxy_peer_admitted(settings, &peer);
        settings_release(settings);
        if (!admitted) {
            close(fd);
            continue;
        }
        if (g_pending_count == REDIRECT_PENDING_MAX)
            answer_and_close(oldest_pending());
        PendingRedirect *client = &g_pending[g_pending_count++];
        client->fd = fd;
        client->receives = 0;
        client->count = 0;
        client->wait_end_ms = monotonic_ms() + REDIRECT_CLIENT_WAIT_MS;
        client->header_owed = header_owed;
        client->refused = false;
        client->header.taken = 0;
        client->request[0] = '\0';
    }
}

// Milliseconds until the first pending wait ends; -1 with none pending.
static int poll_timeout(long long now)
{
    if (g_pending_count == 0)
        return -1;
    long long left = g_pending[oldest_pending()].wait_end_ms - now;
    return left > 0 ? (int)left : 0;
}

void *redirect_loop(void *)
{
    int listen_fd = atomic_load_i32(&g.redirect_fd);
    // A client that goes between poll and accept must not leave the thread blocked in accept.
    int flags = fcntl(listen_fd, F_GETFL);
    if (flags != -1)
        (void)fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
    g_pending_count = 0;
    pollfd watched[REDIRECT_PENDING_MAX + 1];
    while (!atomic_load_i32(&g.stopping)) {
        // The stop shuts the listener down, which ends this wait at once.
        watched[0] = {listen_fd, POLLIN, 0};
        for (int i = 0; i < g_pending_count; i++)
            watched[i + 1] = {g_pending[i].fd, POLLIN, 0};
        int watched_count = g_pending_count;
        int ready = poll(watched, (nfds_t)watched_count + 1, poll_timeout(monotonic_ms()));
        if (atomic_load_i32(&g.stopping))
            break;
        if (ready < 0) {
            // A failure other than a signal (no memory) must not spin.
            if (errno != EINTR)
                usleep(ACCEPT_RETRY_PAUSE_US);
            continue;
        }
        // From the back, so that answering a client (which moves the last one into its place)
        // never skips one that poll reported.
        for (int i = watched_count - 1; i >= 0; i--)
            if (watched[i + 1].revents != 0 && take_bytes(&g_pending[i]))
                answer_and_close(i);
        long long now = monotonic_ms();
        for (int i = g_pending_count - 1; i >= 0; i--)
            if (g_pending[i].wait_end_ms <= now)
                answer_and_close(i);
        if (watched[0].revents != 0)
            accept_clients(listen_fd);
    }
    // Clients still waiting at the stop are let go without an answer.
    while (g_pending_count > 0)
        close(g_pending[--g_pending_count].fd);
    return nullptr;
}
