// Fuzz target for the per-request exchange: the input is everything a client sends on one
// connection, served by per_request_serve against a scripted backend on loopback that parses
// what reaches it with llhttp in strict form and answers each request with its sequence number.
// Checked on every input: each request the backend receives is well formed and carries exactly
// one block of the proxy's forwarding lines, last, and no hop-by-hop header of the client; its
// request line is rebuilt with a normalised origin-form target, it has one plain Host, and no
// trailer field that no trailer may carry; the client gets one answer per forwarded request, in
// order; a refusal is the client's last answer, so nothing after a refused request was forwarded.
#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <llhttp.h>

#include "transport/client_stream.h"
#include "session/per_request.h"
#include "transport/settings_snapshot.h"
#include "core/proxy_state.h"

[[noreturn]] static void fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
    abort();
}

static void require(bool ok, const char *what, const std::string &detail = "")
{
    if (!ok)
        fail(what, detail);
}

// ---- the scripted backend: one thread, one connection at a time ----

struct BackendState {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int listen_fd;
    int port;
    int requests;          // complete requests received since the last reset
    bool busy;             // serving a connection
};

static BackendState g_backend = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, -1, 0, 0, false};

struct RequestCheck {
    std::string head;      // the head as received, up to its blank line
    bool head_done;
    bool message_done;
    bool is_head;
    std::string field;     // the name of the header or trailer field being parsed
};

static int on_header_field(llhttp_t *parser, const char *at, size_t length)
{
    ((RequestCheck *)parser->data)->field.append(at, length);
    return 0;
}

// After the head, fields are trailers: none of those that must not be taken from a trailer.
static int on_header_field_complete(llhttp_t *parser)
{
    RequestCheck *check = (RequestCheck *)parser->data;
    static const char *const FORBIDDEN[] = {"Host", "Content-Length", "Transfer-Encoding", "X-Forwarded-For",
                                            "X-Forwarded-Proto", "X-Forwarded-Host", "Authorization", "Cookie"};
    if (check->head_done)
        for (const char *name : FORBIDDEN)
            require(strcasecmp(check->field.c_str(), name) != 0, "a forbidden trailer passed", check->field);
    check->field.clear();
    return 0;
}

static int on_headers_complete(llhttp_t *parser)
{
    RequestCheck *check = (RequestCheck *)parser->data;
    check->head_done = true;
    check->is_head = llhttp_get_method(parser) == HTTP_HEAD;
    return 0;
}

static int on_message_complete(llhttp_t *parser)
{
    ((RequestCheck *)parser->data)->message_done = true;
    return HPE_PAUSED;
}

static size_t count_lines_named(const std::string &head, const char *name)
{
    size_t count = 0;
    size_t length = strlen(name);
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2))
        if (head.size() >= at + 2 + length && strncasecmp(head.c_str() + at + 2, name, length) == 0)
            count++;
    return count;
}

// The request line the proxy rebuilds: method, an origin-form target without dot-segments or
// encoded separators in its path (or "*"), and HTTP/1.1, between single spaces.
static void check_request_line(const std::string &head)
{
    std::string line = head.substr(0, head.find("\r\n"));
    size_t first = line.find(' ');
    size_t second = line.find(' ', first + 1);
    require(first != std::string::npos && first > 0 && second != std::string::npos &&
                line.compare(second, std::string::npos, " HTTP/1.1") == 0,
            "the request line is not rebuilt", head);
    std::string target = line.substr(first + 1, second - first - 1);
    if (target == "*")
        return;
    std::string path = target.substr(0, target.find('?'));
    require(!path.empty() && path[0] == '/', "the target is not in origin form", head);
    std::string lower;
    for (char c : path)
        lower += (char)tolower((unsigned char)c);
    require(lower.find("%2f") == std::string::npos && lower.find("%2e") == std::string::npos,
            "an encoded separator passed", head);
    std::string ended = path + "/";
    require(ended.find("/./") == std::string::npos && ended.find("/../") == std::string::npos,
            "a dot-segment passed", head);
}

// Exactly one Host line, whose value has none of the bytes that would make it more than a host.
static void check_host(const std::string &head)
{
    require(count_lines_named(head, "Host:") == 1, "not exactly one Host", head);
    size_t at = 0;
    for (at = head.find("\r\n"); strncasecmp(head.c_str() + at + 2, "Host:", 5) != 0; at = head.find("\r\n", at + 2)) {
    }
    size_t start = head.find_first_not_of(" \t", at + 7);
    size_t end = head.find_last_not_of(" \t", head.find("\r\n", at + 2) - 1);
    std::string value = start <= end ? head.substr(start, end + 1 - start) : "";
    for (char c : value)
        require(c != ' ' && c != ',' && c != '/' && c != '@' && (unsigned char)c < 0x80, "a Host that is no host", head);
}

static void check_forwarded_head(const std::string &head)
{
    check_request_line(head);
    check_host(head);
    require(count_lines_named(head, "X-Forwarded-For:") == 1, "not exactly one X-Forwarded-For", head);
    require(count_lines_named(head, "X-Forwarded-Proto:") == 1, "not exactly one X-Forwarded-Proto", head);
    require(count_lines_named(head, "X-Forwarded-Host:") == 1, "not exactly one X-Forwarded-Host", head);
    size_t block = head.rfind("\r\nX-Forwarded-For: 10.9.8.7\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: ");
    require(block != std::string::npos, "the proxy's block is missing", head);
    require(head.find("\r\n", block + 73) == head.size() - 4, "the block is not last", head);
    const char *hop[] = {"Keep-Alive:", "Proxy-Connection:", "TE:", "Trailer:"};
    for (const char *name : hop)
        require(count_lines_named(head, name) == 0, "a hop-by-hop header passed", head);
    for (size_t at = head.find("\r\nConnection:"); at != std::string::npos; at = head.find("\r\nConnection:", at + 2)) {
        std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        require(line == "Connection: keep-alive" || line == "Connection: upgrade", "the client's Connection passed",
                head);
    }
}

static void answer(int fd, int sequence, bool is_head)
{
    char text[128];
    int length = snprintf(text, sizeof text, "HTTP/1.1 200 OK\r\nX-Seq: %d\r\nContent-Length: 4\r\n\r\n", sequence);
    std::string response(text, (size_t)length);
    if (!is_head)
        response += "body";
    (void)send(fd, response.data(), response.size(), MSG_NOSIGNAL);
}

static void serve_connection(int fd)
{
    llhttp_settings_t settings;
    llhttp_settings_init(&settings);
    settings.on_header_field = on_header_field;
    settings.on_header_field_complete = on_header_field_complete;
    settings.on_headers_complete = on_headers_complete;
    settings.on_message_complete = on_message_complete;
    llhttp_t parser;
    llhttp_init(&parser, HTTP_REQUEST, &settings);
    RequestCheck check = {"", false, false, false, ""};
    parser.data = &check;
    char buf[16384];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        const char *p = buf;
        size_t left = (size_t)n;
        while (left > 0) {
            size_t head_before = check.head.size();
            if (!check.head_done)
                check.head.append(p, left);
            llhttp_errno_t result = llhttp_execute(&parser, p, left);
            size_t used = left;
            if (result == HPE_PAUSED) {
                used = (size_t)(llhttp_get_error_pos(&parser) - p);
                llhttp_resume(&parser);
            } else if (result == HPE_PAUSED_UPGRADE) {
                return;   // the proxy relays raw after a 101 only, which this backend never sends
            } else {
                require(result == HPE_OK, "the backend received a malformed request", std::string(p, left));
            }
            if (check.head_done && check.head.size() > head_before) {
                size_t end = check.head.find("\r\n\r\n");
                if (end != std::string::npos)
                    check.head.resize(end + 4);
            }
            if (check.message_done) {
                check_forwarded_head(check.head);
                pthread_mutex_lock(&g_backend.lock);
                int sequence = g_backend.requests++;
                pthread_mutex_unlock(&g_backend.lock);
                answer(fd, sequence, check.is_head);
                check = {"", false, false, false, ""};
            }
            p += used;
            left -= used;
        }
    }
}

static void *backend_main(void *)
{
    for (;;) {
        int fd = accept(g_backend.listen_fd, nullptr, nullptr);
        if (fd == -1)
            continue;
        pthread_mutex_lock(&g_backend.lock);
        g_backend.busy = true;
        pthread_mutex_unlock(&g_backend.lock);
        serve_connection(fd);
        close(fd);
        pthread_mutex_lock(&g_backend.lock);
        g_backend.busy = false;
        pthread_cond_broadcast(&g_backend.changed);
        pthread_mutex_unlock(&g_backend.lock);
    }
    return nullptr;
}

static void start_backend(void)
{
    g_backend.listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    require(bind(g_backend.listen_fd, (sockaddr *)&address, sizeof address) == 0 &&
                listen(g_backend.listen_fd, 16) == 0 &&
                getsockname(g_backend.listen_fd, (sockaddr *)&address, &length) == 0,
            "backend listen");
    g_backend.port = ntohs(address.sin_port);
    pthread_t thread;
    require(pthread_create(&thread, nullptr, backend_main, nullptr) == 0, "backend thread");
    pthread_detach(thread);
}

// Waits until the backend has finished with every connection the proxy opened.
static int backend_settled_requests(void)
{
    for (;;) {
        pollfd entry = {g_backend.listen_fd, POLLIN, 0};
        pthread_mutex_lock(&g_backend.lock);
        bool idle = !g_backend.busy && poll(&entry, 1, 0) == 0;
        int requests = g_backend.requests;
        if (idle) {
            pthread_mutex_unlock(&g_backend.lock);
            return requests;
        }
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += 2000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000;
        }
        pthread_cond_timedwait(&g_backend.changed, &g_backend.lock, &until);
        pthread_mutex_unlock(&g_backend.lock);
    }
}

// ---- the proxy side ----

// Publishes a snapshot with two routes to the backend, no time limit and no pool.
static void set_routes(void)
{
    proxy_state_reset();
    Settings *settings = settings_new();
    require(settings != nullptr, "settings allocation");
    settings->per_request = 1;
    const char *prefixes[] = {"/a", "/"};
    for (int i = 0; i < 2; i++) {
        Route *route = &settings->routes[i];
        snprintf(route->path_prefix, sizeof route->path_prefix, "%s", prefixes[i]);
        snprintf(route->target_ip, sizeof route->target_ip, "127.0.0.1");
        route->target_port = g_backend.port;
    }
    settings->route_count = 2;
    require(settings_prepare(settings, nullptr, "", ""), "settings prepare");
    settings_publish(settings);
}

// The answers the client got: each X-Seq in order from 0, and a refusal only at the end.
static void check_client_output(const std::string &out, int forwarded)
{
    int expected = 0;
    size_t at = 0;
    while ((at = out.find("HTTP/1.1 ", at)) != std::string::npos) {
        std::string status = out.substr(at + 9, 3);
        size_t head_end = out.find("\r\n\r\n", at);
        require(head_end != std::string::npos, "an answer without the end of its head", out);
        std::string head = out.substr(at, head_end - at);
        if (status == "200") {
            size_t seq = head.find("\r\nX-Seq: ");
            require(seq != std::string::npos, "a 200 that the backend did not send", out);
            require(atoi(head.c_str() + seq + 9) == expected, "answers out of order", out);
            expected++;
        } else {
            require(out.find("HTTP/1.1 ", head_end) == std::string::npos, "an answer after a refusal", out);
        }
        at = head_end + 4;
    }
    require(expected == forwarded, "not one answer per forwarded request",
            out + "\nforwarded: " + std::to_string(forwarded));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        start_backend();
        started = true;
    }
    set_routes();
    pthread_mutex_lock(&g_backend.lock);
    g_backend.requests = 0;
    pthread_mutex_unlock(&g_backend.lock);

    int pair[2];
    require(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair");
    int buffer = 1 << 20;
    (void)setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    (void)setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    require(size == 0 || send(pair[0], data, size, 0) == (ssize_t)size, "client bytes do not fit the socket");
    shutdown(pair[0], SHUT_WR);

    SessionEntry session{};
    session.backend_fd = -1;
    ClientStream stream;
    memset(&stream, 0, sizeof stream);
    stream.fd = pair[1];
    stream.session = &session;
    Settings *settings = settings_acquire();
    ClientAddress client{};
    snprintf(client.text, sizeof client.text, "%s", "10.9.8.7");
    per_request_serve(&stream, &client, settings);
    settings_release(settings);
    close(pair[1]);

    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(pair[0], buf, sizeof buf, MSG_DONTWAIT)) > 0)
        out.append(buf, (size_t)n);
    close(pair[0]);
    check_client_output(out, backend_settled_requests());
    return 0;
}
