// Request head bytes: finding where the head ends as bytes arrive, and taking the path and the
// host (of an absolute-form target, else of Host) from it. The bytes stay exactly as received for
// forwarding.
#include "http/request_head.h"

#include <string.h>
#include <strings.h>

#include "http/request_rules.h"
#include "core/bounded_copy.h"
#include "http/host_name.h"

void request_head_begin(RequestHead *head)
{
    head->received = 0;
    head->text_end = 0;
    head->buf[0] = '\0';
}

size_t request_head_room(const RequestHead *head)
{
    return HEAD_BUF_SIZE - 1 - head->received;
}

// Searches see buf as a NUL-terminated text: a NUL byte from the client hides what follows.
// text_end is where that text ends, so each read is searched once, not the whole buffer.
int request_head_take(RequestHead *head, size_t n)
{
    size_t before = head->received;
    head->received += n;
    head->buf[head->received] = '\0';
    if (head->text_end == before) {
        const char *nul = (const char *)memchr(head->buf + before, '\0', n);
        head->text_end = nul != nullptr ? (size_t)(nul - head->buf) : head->received;
        // A blank line may straddle the previous read, so look back three bytes.
        size_t from = before >= 3 ? before - 3 : 0;
        const char *blank = (const char *)memmem(head->buf + from, head->text_end - from, "\r\n\r\n", 4);
        if (blank != nullptr) {
            head->head_end = (size_t)(blank - head->buf);
            return HEAD_COMPLETE;
        }
    }
    return head->received == HEAD_BUF_SIZE - 1 ? HEAD_TOO_LONG : HEAD_INCOMPLETE;
}

bool request_head_parse(RequestHead *head)
{
    const char *first = strchr(head->buf, ' ');
    if (first == nullptr || (size_t)(first - head->buf) > HEAD_METHOD_MAX)
        return false;
    const char *second = strchr(first + 1, ' ');
    if (second == nullptr)
        return false;
    copy_bounded(head->path, sizeof head->path, first + 1, (size_t)(second - first - 1));
    header_get(head->buf, "Host", head->host_header);
    size_t name_length = host_name_length(head->host_header, strlen(head->host_header));
    copy_bounded(head->host_name, sizeof head->host_name, head->host_header, name_length);
    // An absolute-form target names the host itself, and a backend goes by it rather than by Host:
    // so does the route. The bytes forwarded stay as they came.
    RequestTarget target;
    request_target_split(head->path, strlen(head->path), &target);
    ByteSpan authority_host = host_name_of(target.authority.data, target.authority.length);
    if (target.absolute && authority_host.length > 0)
        copy_bounded(head->host_name, sizeof head->host_name, authority_host.data, authority_host.length);
    return true;
}

void header_get(const char *text, const char *name, char *value)
{
    size_t name_length = strlen(name);
    value[0] = '\0';
    const char *line_end = strstr(text, "\r\n");
    while (line_end != nullptr) {
        const char *line = line_end + 2;
        if (line[0] == '\r')
            return;
        if (strncasecmp(line, name, name_length) == 0 && line[name_length] == ':') {
            const char *start = line + name_length + 1;
            while (*start == ' ' || *start == '\t')
                start++;
            const char *end = strstr(start, "\r\n");
            if (end != nullptr)
                copy_bounded(value, HEAD_HOST_SIZE, start, (size_t)(end - start));
            return;
        }
        line_end = strstr(line, "\r\n");
    }
}
