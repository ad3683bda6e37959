// The scripted backend's connections: requests read by their framing, answers from the script.
#include "support/scripted_backend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/net.h"
#include "support/threaded_backend.h"

// One read of the connection, recorded.
static ssize_t script_recv(ScriptBackend *b, int fd, std::string *pending)
{
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
        pending->append(buf, (size_t)n);
        // Only raw needs the lock, since a test's thread may copy it through script_raw meanwhile;
        // pending belongs to this connection's thread alone.
        std::lock_guard<std::mutex> lock(b->mutex);
        b->raw.append(buf, (size_t)n);
    }
    return n;
}

static void script_echo(int fd)
{
    if (!send_text(fd, "hello\n"))
        return;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        if (!send_text(fd, std::string(buf, (size_t)n)))
            return;
}

// Serves requests in order until the peer closes, a send fails or the script ends the connection.
// Bytes read past one request stay in pending and start the next, so pipelined requests work. With
// a blank line found at 56 and a Content-Length of 5, the request is the first 56 + 4 + 5 = 65
// bytes.
static void script_serve(ScriptBackend *b, int fd)
{
    std::string pending;
    for (;;) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) == std::string::npos)
            if (script_recv(b, fd, &pending) <= 0)
                return;
        std::string head = pending.substr(0, end + 4);
        size_t length = 0;
        size_t at = head.find("Content-Length: ");
        // Without this header, matched in exactly this spelling, the request counts as having no
        // body.
        if (at != std::string::npos)
            length = std::stoul(head.substr(at + 16));
        if (head.find("Expect: 100-continue") != std::string::npos && !send_text(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
            break;
        while (pending.size() < end + 4 + length)
            if (script_recv(b, fd, &pending) <= 0)
                return;
        {
            // The request is recorded before its answer goes out, so a test that has the answer
            // also finds the request in script_requests. The lock ends here, and the responder
            // runs without it, possibly on several connection threads at once.
            std::lock_guard<std::mutex> lock(b->mutex);
            b->requests.push_back(pending.substr(0, end + 4 + length));
        }
        pending.erase(0, end + 4 + length);
        Scripted answer = b->responder(head);
        // An empty answer sends nothing; close_after still decides whether the connection stays
        // open.
        if (!answer.bytes.empty() && !send_text(fd, answer.bytes))
            break;
        if (answer.bytes.compare(0, 12, "HTTP/1.1 101") == 0) {
            script_echo(fd);
            break;
        }
        if (answer.close_after) {
            usleep((useconds_t)answer.close_delay_ms * 1000);
            break;
        }
    }
}

bool script_start(ScriptBackend *b, Responder responder)
{
    // Set before the start, because a connection thread may call it as soon as the accept loop
    // runs.
    b->responder = std::move(responder);
    return threaded_backend_start(b, [b](int fd, int) { script_serve(b, fd); }, 64);
}

void script_stop(ScriptBackend *b)
{
    threaded_backend_stop(b);
}

std::vector<std::string> script_requests(ScriptBackend *b)
{
    std::lock_guard<std::mutex> lock(b->mutex);
    return b->requests;
}

std::string script_raw(ScriptBackend *b)
{
    std::lock_guard<std::mutex> lock(b->mutex);
    return b->raw;
}

std::string wait_raw(ScriptBackend *b, size_t want)
{
    for (int i = 0; i < 300 && script_raw(b).size() < want; i++)
        usleep(10000);
    return script_raw(b);
}

