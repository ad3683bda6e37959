// Building of the forwarded head: the client's lines as they came, the forwarding lines replaced.
#include "http/forward_head.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "core/bounded_copy.h"

bool is_forwarding_header(const char *line, size_t length)
{
    static const char *const DROPPED[] = {"X-Forwarded-For:", "X-Forwarded-Proto:", "X-Forwarded-Host:"};
    for (const char *prefix : DROPPED) {
        size_t prefix_length = strlen(prefix);
        if (length >= prefix_length && strncasecmp(line, prefix, prefix_length) == 0)
            return true;
    }
    return false;
}

size_t forward_head_build(const RequestHead *head, const char *peer_ip, bool is_tls, char *out)
{
    // Every line up to the blank line ends in "\r\n"; those lines are [0, head_end + 2).
    const char *p = head->buf;
    const char *lines_end = head->buf + head->head_end + 2;
    size_t used = 0;
    while (p < lines_end) {
        const char *eol = (const char *)memmem(p, (size_t)(lines_end - p), "\r\n", 2);
        size_t length = (size_t)(eol - p) + 2;
        if (!is_forwarding_header(p, length - 2)) {
            memcpy(out + used, p, length);
            used += length;
        }
        p += length;
    }
    return used + forward_block_write(out + used, FORWARD_HEAD_SIZE - used, peer_ip, is_tls, head->host_header);
}

size_t forward_block_write(char *out, size_t capacity, const char *peer_ip, bool is_tls, const char *host_header)
{
    int block = snprintf(out, capacity, "X-Forwarded-For: %s\r\nX-Forwarded-Proto: %s\r\nX-Forwarded-Host: %s\r\n\r\n",
                         peer_ip, is_tls ? "https" : "http", host_header[0] != '\0' ? host_header : "-");
    return printed_length(block, capacity);
}

size_t forward_head_rest(const RequestHead *head, const char **rest)
{
    size_t body_start = head->head_end + 4;
    *rest = head->buf + body_start;
    return head->received > body_start ? head->received - body_start : 0;
}
