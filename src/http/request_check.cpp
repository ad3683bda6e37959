// Checking and rebuilding a request head in the per-request mode, on bytes alone: both engines
// call these with the head they have buffered.
#include "http/request_check.h"

#include <stdio.h>
#include <string.h>

#include "core/bounded_copy.h"
#include "http/forward_head.h"
#include "http/head_lines.h"
#include "http/request_rules.h"

// The target as the backend gets it: origin form with dot-segments removed. An absolute-form
// target's authority becomes the request's host.
static bool take_target(CheckedRequest *checked, const RequestLine *line)
{
    // A fragment is the client's own and no target carries one: forwarded, or read as part of
    // the path, it would route one way here and serve another way behind.
    if (memchr(line->target.data, '#', line->target.length) != nullptr)
        return false;
    RequestTarget target;
    request_target_split(line->target.data, line->target.length, &target);
    checked->absolute = target.absolute;
    checked->host_header[0] = '\0';
    if (target.absolute) {
        const ByteSpan *authority = &target.authority;
        if (memchr(authority->data, '@', authority->length) != nullptr ||
            host_name_of(authority->data, authority->length).length == 0 ||
            !host_value_is_valid(authority->data, authority->length) || authority->length >= HEAD_HOST_SIZE)
            return false;
        copy_bounded(checked->host_header, sizeof checked->host_header, authority->data, authority->length);
    }
    const ByteSpan *origin = &target.origin;
    bool options = line->method.length == 7 && memcmp(line->method.data, "OPTIONS", 7) == 0;
    if (origin->length == 1 && origin->data[0] == '*' && !target.absolute && options) {
        memcpy(checked->target, "*", 2);
        checked->target_length = 1;
        return true;
    }
    if (origin->length == 0 || origin->data[0] == '?') {
        // "http://a.test" and "http://a.test?q" ask for the root.
        if (origin->length + 2 > sizeof checked->target)
            return false;
        checked->target[0] = '/';
        memcpy(checked->target + 1, origin->data, origin->length);
        checked->target_length = origin->length + 1;
        checked->target[checked->target_length] = '\0';
        return true;
    }
    checked->target_length = path_normalise(origin->data, origin->length, checked->target, sizeof checked->target);
    return checked->target_length > 0;
}

// The header lines' part: one valid Host (none in HTTP/1.0), a Transfer-Encoding that names a
// coding and only in HTTP/1.1, no name that reads as a framing or routing field once "_" is
// taken for "-". Fills host_header unless the target gave it.
static bool check_headers(CheckedRequest *checked, const char *head, size_t length, int minor)
{
    int hosts = 0;
    bool transfer_encoding = false;
    HeadCursor cursor;
    head_cursor_start(&cursor, head, length);
    HeadLine header;
    while (head_cursor_next(&cursor, &header)) {
        if (name_looks_like_control_field(header.name, header.name_length))
            return false;
        if (header_name_is(&header, "Host")) {
            if (!host_value_is_valid(header.value, header.value_length) || header.value_length >= HEAD_HOST_SIZE)
                return false;
            if (hosts++ == 0 && !checked->absolute)
                copy_bounded(checked->host_header, sizeof checked->host_header, header.value, header.value_length);
        } else if (header_name_is(&header, "Transfer-Encoding")) {
            // An empty one could be read as chunked by a backend while the proxy frames by length.
            if (header.value_length == 0)
                return false;
            transfer_encoding = true;
        }
    }
    checked->has_host = hosts > 0;
    // One Host in HTTP/1.1; an HTTP/1.0 request cannot frame its body with Transfer-Encoding.
    return hosts <= 1 && (hosts == 1 || minor == 0) && !(transfer_encoding && minor == 0);
}

bool request_check(const char *head, size_t length, int minor, CheckedRequest *checked)
{
    const char *line_end = (const char *)memmem(head, length, "\r\n", 2);
    RequestLine parts;
    if (line_end == nullptr || !request_line_split(head, (size_t)(line_end - head), &parts) ||
        !take_target(checked, &parts))
        return false;
    copy_bounded(checked->method, sizeof checked->method, parts.method.data, parts.method.length);
    // "OPTIONS *" asks about the server as a whole: the route the root would choose answers it.
    if (strcmp(checked->target, "*") == 0)
        copy_bounded(checked->path, sizeof checked->path, "/", 1);
    else
        copy_bounded(checked->path, sizeof checked->path, checked->target, checked->target_length);
    if (!check_headers(checked, head, length, minor))
        return false;
    ByteSpan name = host_name_of(checked->host_header, strlen(checked->host_header));
    copy_bounded(checked->host_name, sizeof checked->host_name, name.data, name.length);
    return true;
}

size_t request_head_rebuild(const CheckedRequest *checked, const char *head, size_t length, bool upgrade,
                            const char *implied_host, const char *peer_ip, bool is_tls, char *out, size_t capacity)
{
    int line = snprintf(out, capacity, "%s %s HTTP/1.1\r\n", checked->method, checked->target);
    size_t used = printed_length(line, capacity);
    // An HTTP/1.1 request names its host; one of HTTP/1.0 without Host names the one its route
    // implies, since many servers refuse an empty Host.
    const char *host = checked->absolute || checked->has_host ? checked->host_header : implied_host;
    if (checked->absolute || !checked->has_host)
        used += printed_length(snprintf(out + used, capacity - used, "Host: %s\r\n", host), capacity - used);
    if (used >= capacity - 1)
        return 0;
    // In HTTP/1.1 the backend keeps its connection unless told otherwise, whatever the client spoke.
    HopRewrite rewrite = {upgrade, upgrade ? "upgrade" : nullptr, false, used, checked->absolute};
    used = head_copy_end_to_end(head, length, true, &rewrite, out, capacity);
    if (used == 0)
        return 0;
    size_t block = forward_block_write(out + used, capacity - used, peer_ip, is_tls, host);
    // A block cut to fit would leave the head without its blank line.
    return block >= 4 && memcmp(out + used + block - 4, "\r\n\r\n", 4) == 0 ? used + block : 0;
}
