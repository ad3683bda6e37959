// The keep-alive test backend: one thread per connection, reading request after request.
#include "support/keepalive_backend.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/clock.h"
#include "support/net.h"
#include "support/threaded_backend.h"

namespace {

// One request as read_request splits it. host stays empty when the head has no "Host: " line in
// that spelling.
struct Request {
    std::string method;
    std::string path;
    std::string body;
    std::string host;
};

// Reads one request into *request, waiting at most wait_ms for its first byte (-1: no limit).
// 1 when read, 0 when the wait ran out first, -1 when the peer closed or failed.
int read_request(int fd, std::string *pending, int wait_ms, Request *request)
{
    size_t end;
    while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
        // The limit covers only the wait for a first byte. Once part of a request is in pending,
        // recv waits for the rest, bounded by whatever time-out the socket has.
        if (pending->empty() && wait_ms >= 0) {
            pollfd entry = {fd, POLLIN, 0};
            if (poll(&entry, 1, wait_ms) == 0)
                return 0;
        }
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return -1;
        pending->append(buf, (size_t)n);
    }
    std::string head = pending->substr(0, end + 4);
    size_t length = 0;
    size_t at = head.find("\r\nContent-Length: ");
    if (at != std::string::npos)
        length = std::stoul(head.substr(at + 18));
    while (pending->size() < end + 4 + length) {
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return -1;
        pending->append(buf, (size_t)n);
    }
    size_t space = head.find(' ');
    request->method = head.substr(0, space);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 6 - 3 - 1 = 2 characters
    // from 4 on.
    request->path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    request->body = pending->substr(end + 4, length);
    size_t host = head.find("\r\nHost: ");
    if (host != std::string::npos)
        request->host = head.substr(host + 8, head.find("\r\n", host + 8) - host - 8);
    // Bytes after the body belong to the next request and stay for the next call.
    pending->erase(0, end + 4 + length);
    return 1;
}

// Connection threads share the list, hence the lock. The space after the path is written even when
// the body is empty; keepalive_backend_seen relies on it.
void record(KeepAliveBackend *b, const Request &request)
{
    std::lock_guard<std::mutex> lock(b->mutex);
    b->requests.push_back(request.method + " " + request.path + " " + request.body);
}

// Counts a /hold request and waits until target of them have come.
void hold(KeepAliveBackend *b, int target)
{
    std::unique_lock<std::mutex> lock(b->mutex);
    b->held++;
    // Waiters may have different targets, so all of them wake and check their own. The wait
    // releases the mutex, which lets other connections raise held.
    b->held_more.notify_all();
    b->held_more.wait_for(lock, std::chrono::seconds(10), [b, target] { return b->held >= target; });
}

// Runs one connection: wait for a request, record it, perhaps delay, answer, and go round again
// until a rule of the behaviour or the peer ends it.
void serve(KeepAliveBackend *b, int fd, int conn)
{
    const KeepAliveBehaviour &how = b->behaviour;
    std::string pending;
    int answered = 0;
    bool junk_sent = false;
    for (;;) {
        // Time limits start only after the first answer, so a fresh connection may stay silent.
        // idle_close_ms takes precedence over junk_after_ms, and after the junk has gone out the
        // wait has no limit again.
        int wait_ms = -1;
        if (answered > 0 && how.idle_close_ms > 0)
            wait_ms = how.idle_close_ms;
        else if (answered > 0 && how.junk_after_ms > 0 && !junk_sent)
            wait_ms = how.junk_after_ms;
        Request request;
        int got = read_request(fd, &pending, wait_ms, &request);
        if (got == 0 && how.junk_after_ms > 0 && how.idle_close_ms == 0) {
            junk_sent = send_text(fd, "unasked");
            continue;
        }
        // A wait that ran out with idle_close_ms set ends here too, in the same way as a close by
        // the peer.
        if (got <= 0)
            break;
        // Recording comes before the silent close, so a request that gets no answer still shows up
        // in the counts.
        record(b, request);
        // With answers at 2, a silent close reads and records the third request before leaving.
        // The other kind leaves at the bottom of the loop, right after the second answer.
        if (how.answers > 0 && answered == how.answers && how.silent_close)
            break;
        if (request.path.compare(0, 6, "/hold/") == 0)
            hold(b, std::stoi(request.path.substr(6)));
        if (how.answer_delay_ms > 0)
            usleep((useconds_t)how.answer_delay_ms * 1000);
        std::string answer = keepalive_answer(conn, request.path);
        if (request.path == "/health") {
            // Tests read health_host from another thread while connections may write it, so it
            // changes under the mutex.
            std::lock_guard<std::mutex> lock(b->mutex);
            b->health_host = request.host;
            answer = "HTTP/1.1 " + std::to_string(b->health_status.load()) + " Health\r\nContent-Length: 0\r\n\r\n";
        }
        // The header goes in directly after the status line, whose line break is the first one in
        // the answer.
        if (!how.name.empty())
            answer.insert(answer.find("\r\n") + 2, "X-Backend: " + how.name + "\r\n");
        // The head still states the length of the body that a GET would have received.
        if (request.method == "HEAD")
            answer = answer.substr(0, answer.find("\r\n\r\n") + 4);
        if (!send_text(fd, answer))
            break;
        answered++;
        if (how.answers > 0 && answered == how.answers && !how.silent_close)
            break;
    }
}

}  // namespace

// For connection 3 and "/a" the body is "conn=3 /a" and the stated length 9. Being a pure function
// of its arguments, it lets a test compute the expected text.
std::string keepalive_answer(int conn, const std::string &path)
{
    std::string body = "conn=" + std::to_string(conn) + " " + path;
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool keepalive_backend_start(KeepAliveBackend *b, KeepAliveBehaviour behaviour)
{
    // The behaviour is stored before the backend starts, because serve reads it without the lock.
    b->behaviour = behaviour;
    return threaded_backend_start(b, [b](int fd, int conn) { serve(b, fd, conn); });
}

void keepalive_backend_stop(KeepAliveBackend *b)
{
    threaded_backend_stop(b);
}

int keepalive_backend_seen(KeepAliveBackend *b, const std::string &method, const std::string &path)
{
    std::lock_guard<std::mutex> lock(b->mutex);
    int seen = 0;
    // The closing space makes the match exact: "GET /a " is 3 + 2 + 2 = 7 characters and does not
    // match a request for /ab.
    for (const std::string &request : b->requests)
        if (request.compare(0, method.size() + path.size() + 2, method + " " + path + " ") == 0)
            seen++;
    return seen;
}

bool keepalive_backend_wait_open(KeepAliveBackend *b, int want, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (b->open.load() != want) {
        if (now_ms() > deadline)
            return false;
        usleep(5000);
    }
    return true;
}
