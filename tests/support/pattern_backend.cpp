// The pattern backend: one epoll thread, non-blocking sockets, a small state record per connection.
#include "support/pattern_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "support/net.h"

namespace {

// Answers HTTP requests on loopback with bytes computed from the request, and lets clients
// recompute those bytes to check them. pattern_backend_start opens the descriptors and starts a
// thread in run, which accepts connections and calls serve when a socket becomes ready. serve
// collects the head, has answer_for choose the reply and sends as much as the socket takes. The
// connection records belong to that thread alone, while the caller may read the atomic counters
// meanwhile. pattern_backend_stop wakes the loop through wake_fd, then joins.
constexpr size_t HEAD_LIMIT = 8192;
constexpr int EPOLL_BATCH = 64;

struct Connection {
    std::string in;
    std::string out;
    size_t sent = 0;
    bool endless = false;
    bool sink = false;
    bool counts = false;      // a /pattern answer: counted once sent in full
    uint32_t seed = 0;
};

std::string answer_for(const std::string &head, Connection *conn)
{
    unsigned long size = 0;
    unsigned seed = 0;
    // "GET /pattern/100/7 HTTP/1.1" converts both numbers, giving size 100 and seed 7; with fewer
    // than two conversions the next form is tried.
    if (sscanf(head.c_str(), "GET /pattern/%lu/%u ", &size, &seed) == 2) {
        std::string body = pattern_body(size, seed);
        conn->counts = true;
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nX-Body-Checksum: " +
               body_checksum(body) + "\r\nConnection: close\r\n\r\n" + body;
    }
    if (sscanf(head.c_str(), "GET /endless/%u ", &seed) == 1) {
        conn->endless = true;
        conn->seed = seed;
        return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    }
    if (head.rfind("POST /sink ", 0) == 0) {
        conn->sink = true;
        // With out left empty, serve sends nothing and keeps the connection open while the sink
        // flag makes it drop the input.
        return std::string();
    }
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Starts the next round of an endless stream once its last chunk went out; false when nothing is
// left to send.
bool has_more(Connection *conn)
{
    if (conn->sent < conn->out.size())
        return true;
    if (!conn->endless)
        return false;
    // The first round finds the 38-byte head in out and replaces it with the pattern; later rounds
    // find 65536 bytes there and only rewind sent.
    if (conn->out.size() != ENDLESS_PERIOD)
        conn->out = pattern_body(ENDLESS_PERIOD, conn->seed);
    conn->sent = 0;
    return true;
}

// Reads and writes what it can; false when the connection is to be closed.
bool serve(int fd, Connection *conn, PatternBackend *backend)
{
    char buf[16384];
    // The socket is watched edge-triggered, so input has to be read until EAGAIN: bytes left
    // behind would raise no new event by themselves.
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The end of the peer's input closes the connection even with an answer pending, so a
        // client must keep its sending side open until it has everything.
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            if (errno == EINTR)
                continue;
            return false;
        }
        if (conn->sink || !conn->out.empty())
            continue;
        conn->in.append(buf, (size_t)n);
        size_t end = conn->in.find("\r\n\r\n");
        if (end == std::string::npos) {
            // Checked only while the blank line is still missing, so a longer head that arrives
            // complete in one read is still answered.
            if (conn->in.size() > HEAD_LIMIT)
                return false;
            continue;
        }
        conn->out = answer_for(conn->in.substr(0, end + 4), conn);
    }
    while (!conn->out.empty() && has_more(conn)) {
        ssize_t n = send(fd, conn->out.data() + conn->sent, conn->out.size() - conn->sent, MSG_NOSIGNAL);
        // A full socket buffer keeps the connection; sent holds the place, and the next writable
        // event resumes there. Other errors, such as a peer that has gone, close it.
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        conn->sent += (size_t)n;
    }
    // An endless stream never gets here, as has_more rewinds it; a sink or an unfinished head has
    // an empty out and stays open.
    if (!conn->out.empty() && conn->sent == conn->out.size()) {
        if (conn->counts)
            backend->answered++;
        return false;
    }
    return true;
}

void run(PatternBackend *backend)
{
    int poller = backend->poll_fd;
    epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = backend->listen_fd;
    epoll_ctl(poller, EPOLL_CTL_ADD, backend->listen_fd, &event);
    event.data.fd = backend->wake_fd;
    epoll_ctl(poller, EPOLL_CTL_ADD, backend->wake_fd, &event);
    std::map<int, Connection> connections;
    auto drop = [&](int fd) {
        connections.erase(fd);
        close(fd);
        backend->open--;
    };
    for (bool stopping = false; !stopping;) {
        epoll_event ready[EPOLL_BATCH];
        int count = epoll_wait(poller, ready, EPOLL_BATCH, -1);
        for (int i = 0; i < count; i++) {
            int fd = ready[i].data.fd;
            if (fd == backend->wake_fd) {
                stopping = true;
            } else if (fd == backend->listen_fd) {
                int client;
                while ((client = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) != -1) {
                    connections[client];
                    backend->open++;
                    epoll_event watch = {};
                    // One registration covers both directions for the connection's whole life.
                    // Without EPOLLET, an idle socket with room to send would wake the loop
                    // constantly. Input that came before the registration is still reported.
                    watch.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
                    watch.data.fd = client;
                    epoll_ctl(poller, EPOLL_CTL_ADD, client, &watch);
                }
                // Out of descriptors: the queue is tried again at the next event, not in a spin.
                if (errno == EMFILE || errno == ENFILE)
                    usleep(10000);
            } else if (connections.count(fd) != 0 && !serve(fd, &connections[fd], backend)) {
                drop(fd);
            }
        }
    }
    // Connections still open at the stop are closed here, which brings the open count back down
    // before the join returns.
    while (!connections.empty())
        drop(connections.begin()->first);
}

}  // namespace

std::string pattern_body(size_t size, uint32_t seed)
{
    std::string body(size, '\0');
    for (size_t i = 0; i < size; i++)
        body[i] = pattern_byte(seed, i);
    return body;
}

std::string body_checksum(const std::string &body)
{
    uint64_t hash = 14695981039346656037ull;
    // Unsigned, because a plain char of 0xFF could widen to a negative value and flip the upper
    // bits of the hash as well.
    for (unsigned char byte : body) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    char text[17];
    snprintf(text, sizeof text, "%016llx", (unsigned long long)hash);
    return text;
}

std::string pattern_request(size_t size, uint32_t seed)
{
    return "GET /pattern/" + std::to_string(size) + "/" + std::to_string(seed) +
           " HTTP/1.1\r\nHost: load\r\nConnection: close\r\n\r\n";
}

std::string pattern_response_error(const std::string &response, size_t size, uint32_t seed)
{
    size_t end = response.find("\r\n\r\n");
    if (response.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || end == std::string::npos)
        return "no 200 head: " + response.substr(0, 120);
    // Keeps the line end of the last header, so that the searches for whole "\r\n...\r\n" lines
    // also match there.
    std::string head = response.substr(0, end + 2);
    std::string body = response.substr(end + 4);
    if (head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n") == std::string::npos)
        return "wrong length in " + head;
    size_t at = head.find("\r\nX-Body-Checksum: ");
    if (at == std::string::npos)
        return "no checksum in " + head;
    // 19 is the length of the searched text with its leading line break; the 16 hex digits follow
    // it.
    std::string sent_checksum = head.substr(at + 19, 16);
    if (body.size() != size)
        return "body of " + std::to_string(body.size()) + " bytes, want " + std::to_string(size);
    if (body_checksum(body) != sent_checksum)
        return "checksum differs from the backend's";
    // A response meant for another client agrees with its own checksum, so only the comparison
    // with this seed's bytes exposes a mix-up.
    if (body != pattern_body(size, seed))
        return "body is not the one for seed " + std::to_string(seed);
    return std::string();
}

bool pattern_backend_start(PatternBackend *backend)
{
    backend->listen_fd = listen_loopback(4096, &backend->port);
    if (backend->listen_fd == -1)
        return false;
    // Both made here rather than on the thread, so that the caller's descriptor count includes them.
    backend->wake_fd = eventfd(0, EFD_CLOEXEC);
    backend->poll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (backend->wake_fd == -1 || backend->poll_fd == -1) {
        // Setting all three to -1 makes a later pattern_backend_stop return at once.
        for (int *fd : {&backend->listen_fd, &backend->wake_fd, &backend->poll_fd}) {
            if (*fd != -1)
                close(*fd);
            *fd = -1;
        }
        return false;
    }
    // Non-blocking, so that the accept loop above ends at an empty queue.
    fcntl(backend->listen_fd, F_SETFL, fcntl(backend->listen_fd, F_GETFL) | O_NONBLOCK);
    // The thread keeps this pointer, so *backend must stay in place until pattern_backend_stop has
    // joined it.
    backend->thread = std::thread(run, backend);
    return true;
}

void pattern_backend_stop(PatternBackend *backend)
{
    if (backend->listen_fd == -1)
        return;
    uint64_t one = 1;
    (void)!write(backend->wake_fd, &one, sizeof one);
    // The descriptors are closed only after the join, since the loop uses them until it ends.
    backend->thread.join();
    for (int *fd : {&backend->listen_fd, &backend->wake_fd, &backend->poll_fd}) {
        close(*fd);
        *fd = -1;
    }
}
