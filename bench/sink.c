/* Upload sink for the benchmarks: reads HTTP/1.1 request bodies as fast as loopback delivers
 * them and answers each request with the number of body bytes it received. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* A request head must fit here; the rest of the buffer takes body bytes in large reads, which
 * is the point of this program (few syscalls per megabyte). */
#define HEAD_CAPACITY 16384
#define BODY_READ_SIZE ((size_t)1024 * 1024)

typedef struct SinkConnection {
    int fd;
    char *buffer;   /* HEAD_CAPACITY bytes of head space, then BODY_READ_SIZE for body reads */
    size_t filled;  /* bytes in buffer not yet consumed */
} SinkConnection;

typedef struct RequestInfo {
    long long content_length;
    int chunked;
    int expect_continue;
    int close_after;
} RequestInfo;

static int send_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return -1;
        data += sent;
        length -= (size_t)sent;
    }
    return 0;
}

/* Value of a header line "Name: value" when the line starts with name, else NULL. */
static const char *header_value(const char *line, const char *name)
{
    size_t length = strlen(name);
    if (strncasecmp(line, name, length) != 0 || line[length] != ':')
        return NULL;
    const char *value = line + length + 1;
    while (*value == ' ' || *value == '\t')
        value++;
    return value;
}

static void parse_head(char *head, RequestInfo *info)
{
    memset(info, 0, sizeof *info);
    info->close_after = strstr(head, " HTTP/1.0\r\n") != NULL;
    for (char *line = strstr(head, "\r\n"); line != NULL; line = strstr(line, "\r\n")) {
        line += 2;
        const char *value;
        if ((value = header_value(line, "Content-Length")) != NULL)
            info->content_length = atoll(value);
        else if ((value = header_value(line, "Transfer-Encoding")) != NULL)
            info->chunked = strncasecmp(value, "chunked", 7) == 0;
        else if ((value = header_value(line, "Expect")) != NULL)
            info->expect_continue = strncasecmp(value, "100-continue", 12) == 0;
        else if ((value = header_value(line, "Connection")) != NULL)
            info->close_after = strncasecmp(value, "close", 5) == 0;
    }
}

/* Reads until the buffer holds a whole head; returns its length including the blank line,
 * 0 at a clean end between requests, -1 on error or an oversized head. */
static ssize_t read_head(SinkConnection *c)
{
    for (;;) {
        c->buffer[c->filled] = '\0';
        char *end = strstr(c->buffer, "\r\n\r\n");
        if (end != NULL)
            return end + 4 - c->buffer;
        if (c->filled >= HEAD_CAPACITY - 1)
            return -1;
        ssize_t got = recv(c->fd, c->buffer + c->filled, HEAD_CAPACITY - 1 - c->filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0 && c->filled == 0 ? 0 : -1;
        c->filled += (size_t)got;
    }
}

/* Consumes content_length body bytes: first what followed the head, then large reads. Bytes
 * beyond the body (a pipelined next request) stay at the start of the buffer. */
static long long drain_body(SinkConnection *c, const RequestInfo *info, size_t head_length)
{
    long long content_length = info->content_length;
    size_t extra = c->filled - head_length;
    size_t taken = (long long)extra < content_length ? extra : (size_t)content_length;
    memmove(c->buffer, c->buffer + head_length + taken, extra - taken);
    c->filled = extra - taken;
    long long received = (long long)taken;
    while (received < content_length) {
        long long wanted = content_length - received;
        size_t size = wanted < (long long)BODY_READ_SIZE ? (size_t)wanted : BODY_READ_SIZE;
        ssize_t got = recv(c->fd, c->buffer + HEAD_CAPACITY, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        received += got;
    }
    return received;
}

static int answer(int fd, const char *status, const char *body, int close_after)
{
    char response[512];
    int length = snprintf(response, sizeof response,
                          "HTTP/1.1 %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n%s\r\n%s",
                          status, strlen(body), close_after ? "Connection: close\r\n" : "", body);
    return send_all(fd, response, (size_t)length);
}

/* One request; returns 1 to keep the connection for another, 0 to close it. */
static int serve_request(SinkConnection *c)
{
    ssize_t head_length = read_head(c);
    if (head_length <= 0)
        return 0;
    RequestInfo info;
    char saved = c->buffer[head_length];
    c->buffer[head_length] = '\0';
    parse_head(c->buffer, &info);
    c->buffer[head_length] = saved;
    if (info.chunked || info.content_length < 0) {
        answer(c->fd, "411 Length Required", "content-length required\n", 1);
        return 0;
    }
    if (info.expect_continue && send_all(c->fd, "HTTP/1.1 100 Continue\r\n\r\n", 25) != 0)
        return 0;
    long long received = drain_body(c, &info, (size_t)head_length);
    if (received != info.content_length)
        return 0;
    char count[32];
    snprintf(count, sizeof count, "%lld", received);
    if (answer(c->fd, "200 OK", count, info.close_after) != 0)
        return 0;
    return !info.close_after;
}

static void *serve_connection(void *argument)
{
    SinkConnection c = {(int)(intptr_t)argument, malloc(HEAD_CAPACITY + BODY_READ_SIZE), 0};
    if (c.buffer != NULL)
        while (serve_request(&c))
            ;
    free(c.buffer);
    close(c.fd);
    return NULL;
}

static int listen_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0 || listen(fd, 1024) != 0) {
        perror("sink: bind/listen");
        exit(1);
    }
    return fd;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    int listener = listen_loopback(atoi(argv[1]));
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE) {
                /* Out of descriptors: let connections end instead of spinning. */
                struct timespec pause = {0, 10000000L};
                nanosleep(&pause, NULL);
                continue;
            }
            perror("sink: accept");
            return 1;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        pthread_t thread;
        if (pthread_create(&thread, NULL, serve_connection, (void *)(intptr_t)fd) != 0) {
            close(fd);
            continue;
        }
        pthread_detach(thread);
    }
}
