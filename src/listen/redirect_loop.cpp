// The HTTPS redirect responder: answers each client on the plain port with one 301 that points
// to the same host and path on the TLS port, one client at a time on its own thread.
#include "listen/listener.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connection/request_head.h"
#include "core/socket_io.h"
#include "core/proxy_state.h"

constexpr size_t REDIRECT_REQUEST_SIZE = 4096;
constexpr size_t REDIRECT_PATH_SIZE = 2048;
constexpr size_t REDIRECT_RESPONSE_SIZE = 3072;
constexpr int REDIRECT_MAX_RECEIVES = 50;
// A silent client would otherwise hold the only redirect thread; the stop flag is checked at
// every slice and the client is answered with what it sent once its time is up.
constexpr int REDIRECT_WAIT_SLICE_MS = 100;
constexpr int REDIRECT_CLIENT_TIMEOUT_MS = 10000;

// Copies text up to the first of the stop characters, at most capacity - 1 bytes.
static void copy_until(char *out, size_t capacity, const char *text, size_t length, const char *stops)
{
    size_t n = 0;
    while (n < length && n + 1 < capacity && strchr(stops, text[n]) == nullptr)
        n++;
    memcpy(out, text, n);
    out[n] = '\0';
}

size_t redirect_build_response(const char *request, int listen_port, char *response, size_t capacity)
{
    char host[HEAD_HOST_SIZE] = "";
    char path[REDIRECT_PATH_SIZE] = "";
    if (request[0] != '\0') {
        char value[HEAD_HOST_SIZE];
        header_get(request, "Host", value);
        // The cut at CR and LF keeps a client's line breaks out of the Location line.
        copy_until(host, sizeof host, value, strlen(value), ":\r\n");
        const char *first = strchr(request, ' ');
        const char *second = first != nullptr ? strchr(first + 1, ' ') : nullptr;
        if (second != nullptr)
            copy_until(path, sizeof path, first + 1, (size_t)(second - first - 1), "\r\n");
    }
    const char *location_host = host[0] != '\0' ? host : "localhost";
    const char *location_path = path[0] != '\0' ? path : "/";
    int length;
    if (listen_port == 443)
        length = snprintf(response, capacity,
                          "HTTP/1.1 301 Moved Permanently\r\nLocation: https://%s%s\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n",
                          location_host, location_path);
    else
        length = snprintf(response, capacity,
                          "HTTP/1.1 301 Moved Permanently\r\nLocation: https://%s:%d%s\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n",
                          location_host, listen_port, location_path);
    if (length < 0)
        return 0;
    return (size_t)length < capacity ? (size_t)length : capacity - 1;
}

// Reads the request head into request (NUL-terminated). False when the stop interrupted it.
static bool receive_request(int fd, char *request)
{
    size_t count = 0;
    int receives = 0;
    long long deadline = monotonic_ms() + REDIRECT_CLIENT_TIMEOUT_MS;
    request[0] = '\0';
    while (count < REDIRECT_REQUEST_SIZE - 1 && receives < REDIRECT_MAX_RECEIVES) {
        if (atomic_load_i32(&g.stopping))
            return false;
        int ready = wait_for(fd, POLLIN, REDIRECT_WAIT_SLICE_MS);
        if (ready < 0)
            break;
        if (ready == 0) {
            if (monotonic_ms() >= deadline)
                break;
            continue;
        }
        ssize_t n = recv(fd, request + count, REDIRECT_REQUEST_SIZE - 1 - count, 0);
        if (n <= 0)
            break;
        count += (size_t)n;
        request[count] = '\0';
        receives++;
        if (strstr(request, "\r\n\r\n") != nullptr)
            break;
    }
    return true;
}

static void serve_redirect_client(int fd)
{
    char request[REDIRECT_REQUEST_SIZE];
    if (!receive_request(fd, request))
        return;
    char response[REDIRECT_RESPONSE_SIZE];
    size_t length = redirect_build_response(request, g.listen_port, response, sizeof response);
    (void)send_all(fd, response, length);
}

void *redirect_loop(void *)
{
    while (!atomic_load_i32(&g.stopping)) {
        int client_fd = accept(atomic_load_i32(&g.redirect_fd), nullptr, nullptr);
        if (client_fd == -1) {
            if (atomic_load_i32(&g.stopping))
                break;
            usleep(ACCEPT_RETRY_PAUSE_US);
            continue;
        }
        serve_redirect_client(client_fd);
        close(client_fd);
    }
    return nullptr;
}
