// The 301 answer of the HTTPS redirect responder, built from whatever the client sent.
#include "http/redirect_answer.h"

#include <stdio.h>
#include <string.h>

#include "core/bounded_copy.h"
#include "http/host_name.h"
#include "http/request_head.h"

constexpr size_t REDIRECT_PATH_SIZE = 2048;

// Length of text[0, length) before the first of the stop characters or a NUL byte.
static size_t length_before(const char *text, size_t length, const char *stops)
{
    size_t n = 0;
    while (n < length && strchr(stops, text[n]) == nullptr)
        n++;
    return n;
}

size_t redirect_build_response(const char *request, int listen_port, char *response, size_t capacity)
{
    char host[HEAD_HOST_SIZE] = "";
    char path[REDIRECT_PATH_SIZE] = "";
    if (request[0] != '\0') {
        char value[HEAD_HOST_SIZE];
        header_get(request, "Host", value);
        // The cut at CR and LF keeps a client's line breaks out of the Location line.
        size_t line_length = length_before(value, strlen(value), "\r\n");
        copy_bounded(host, sizeof host, value, host_name_length(value, line_length));
        const char *first = strchr(request, ' ');
        const char *second = first != nullptr ? strchr(first + 1, ' ') : nullptr;
        if (second != nullptr)
            copy_bounded(path, sizeof path, first + 1, length_before(first + 1, (size_t)(second - first - 1), "\r\n"));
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
    return printed_length(length, capacity);
}
