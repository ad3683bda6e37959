// Walking and rewriting the header lines of heads that the parser has accepted. The parser has
// already refused bare line feeds, obs-fold and bytes outside the header grammar, so every line
// ends in "\r\n" and holds "name:value".
#include "http/head_lines.h"

#include <string.h>
#include <strings.h>

#include "http/forward_head.h"

static bool is_space(char c)
{
    return c == ' ' || c == '\t';
}

// The first "\r\n" in [p, end), or nullptr. Its '\n' is the first one there whenever a '\r' stands
// before that: one search for a byte instead of one for a pair, which costs more per call.
static const char *line_end(const char *p, const char *end)
{
    const char *lf = (const char *)memchr(p, '\n', (size_t)(end - p));
    if (lf == nullptr)
        return nullptr;
    if (lf > p && lf[-1] == '\r')
        return lf - 1;
    return (const char *)memmem(lf, (size_t)(end - lf), "\r\n", 2);
}

void head_cursor_start(HeadCursor *cursor, const char *head, size_t length)
{
    const char *end = head + length;
    const char *first_end = line_end(head, end);
    cursor->next = first_end != nullptr ? first_end + 2 : end;
    cursor->end = end;
}

bool head_cursor_next(HeadCursor *cursor, HeadLine *line)
{
    const char *p = cursor->next;
    if (cursor->end - p < 2 || (p[0] == '\r' && p[1] == '\n'))
        return false;
    const char *eol = line_end(p, cursor->end);
    const char *colon = (const char *)memchr(p, ':', (size_t)(cursor->end - p));
    if (eol == nullptr || colon == nullptr || colon > eol)
        return false;
    line->start = p;
    line->length = (size_t)(eol - p) + 2;
    line->name = p;
    line->name_length = (size_t)(colon - p);
    const char *value = colon + 1;
    const char *value_end = eol;
    while (value < value_end && is_space(*value))
        value++;
    while (value_end > value && is_space(value_end[-1]))
        value_end--;
    line->value = value;
    line->value_length = (size_t)(value_end - value);
    cursor->next = eol + 2;
    return true;
}

bool header_name_is(const HeadLine *line, const char *name)
{
    size_t length = strlen(name);
    return line->name_length == length && strncasecmp(line->name, name, length) == 0;
}

bool list_has_token(const char *list, size_t length, const char *token, size_t token_length)
{
    const char *p = list;
    const char *end = list + length;
    while (p < end) {
        const char *comma = (const char *)memchr(p, ',', (size_t)(end - p));
        const char *item_end = comma != nullptr ? comma : end;
        const char *item = p;
        while (item < item_end && is_space(*item))
            item++;
        const char *last = item_end;
        while (last > item && is_space(last[-1]))
            last--;
        if ((size_t)(last - item) == token_length && strncasecmp(item, token, token_length) == 0)
            return true;
        p = item_end + 1;
    }
    return false;
}

// The Connection lines of a head, found in one pass before the copy: every other line is then
// checked against them alone, not against the whole head again.
constexpr int CONNECTION_LINES_MAX = 8;
struct ConnectionLines {
    HeadLine lines[CONNECTION_LINES_MAX];
    int count;
    bool all;                 // every Connection line of the head is in lines
};

static void find_connection_lines(const char *head, size_t length, ConnectionLines *found)
{
    found->count = 0;
    found->all = true;
    HeadCursor cursor;
    head_cursor_start(&cursor, head, length);
    HeadLine line;
    while (head_cursor_next(&cursor, &line)) {
        if (!header_name_is(&line, "Connection"))
            continue;
        if (found->count == CONNECTION_LINES_MAX) {
            found->all = false;
            return;
        }
        found->lines[found->count++] = line;
    }
}

// Whether a Connection line of the head names this header. Host and the framing headers stay,
// whatever the client names: dropping them would change where the message ends.
static bool named_by_connection(const char *head, size_t length, const ConnectionLines *found,
                                const HeadLine *line)
{
    if (header_name_is(line, "Host") || header_name_is(line, "Content-Length") ||
        header_name_is(line, "Transfer-Encoding"))
        return false;
    for (int i = 0; i < found->count; i++) {
        const HeadLine *other = &found->lines[i];
        if (list_has_token(other->value, other->value_length, line->name, line->name_length))
            return true;
    }
    if (found->all)
        return false;
    // More Connection lines than the list keeps: the rest are looked for in the whole head.
    HeadCursor cursor;
    head_cursor_start(&cursor, head, length);
    HeadLine other;
    while (head_cursor_next(&cursor, &other)) {
        if (header_name_is(&other, "Connection") &&
            list_has_token(other.value, other.value_length, line->name, line->name_length))
            return true;
    }
    return false;
}

static bool is_hop_by_hop(const HeadLine *line, bool is_request, bool keep_upgrade)
{
    return header_name_is(line, "Connection") || header_name_is(line, "Keep-Alive") ||
           header_name_is(line, "Proxy-Connection") || header_name_is(line, "TE") ||
           (is_request && header_name_is(line, "Trailer")) || (!keep_upgrade && header_name_is(line, "Upgrade"));
}

static bool append(char *out, size_t capacity, size_t *used, const char *text, size_t length)
{
    if (capacity - *used < length)
        return false;
    memcpy(out + *used, text, length);
    *used += length;
    return true;
}

// A request's Content-Length as the parser read it: leading zeros, which some servers take for
// an octal number, are left out. The parser has checked that the value is digits alone.
static bool append_content_length(char *out, size_t capacity, size_t *used, const HeadLine *line)
{
    size_t zeros = 0;
    while (zeros + 1 < line->value_length && line->value[zeros] == '0')
        zeros++;
    if (zeros == 0)
        return append(out, capacity, used, line->start, line->length);
    return append(out, capacity, used, line->name, line->name_length) && append(out, capacity, used, ": ", 2) &&
           append(out, capacity, used, line->value + zeros, line->value_length - zeros) &&
           append(out, capacity, used, "\r\n", 2);
}

size_t head_copy_end_to_end(const char *head, size_t length, bool is_request, const HopRewrite *rewrite,
                            char *out, size_t capacity)
{
    HeadCursor cursor;
    head_cursor_start(&cursor, head, length);
    size_t used = rewrite->written;
    if (used == 0 && !append(out, capacity, &used, head, (size_t)(cursor.next - head)))
        return 0;
    ConnectionLines connection_lines;
    find_connection_lines(head, length, &connection_lines);
    bool has_connection = connection_lines.count > 0;
    HeadLine line;
    while (head_cursor_next(&cursor, &line)) {
        if (is_hop_by_hop(&line, is_request, rewrite->keep_upgrade))
            continue;
        if (rewrite->drop_transfer_encoding && header_name_is(&line, "Transfer-Encoding"))
            continue;
        if (rewrite->drop_host && header_name_is(&line, "Host"))
            continue;
        if (is_request && is_forwarding_header(line.start, line.length - 2))
            continue;
        // An upgrade names Upgrade in its Connection line and still passes it on.
        bool kept_upgrade = rewrite->keep_upgrade && header_name_is(&line, "Upgrade");
        if (has_connection && !kept_upgrade && named_by_connection(head, length, &connection_lines, &line))
            continue;
        bool copied = is_request && header_name_is(&line, "Content-Length")
                          ? append_content_length(out, capacity, &used, &line)
                          : append(out, capacity, &used, line.start, line.length);
        if (!copied)
            return 0;
    }
    if (rewrite->connection != nullptr) {
        if (!append(out, capacity, &used, "Connection: ", 12) ||
            !append(out, capacity, &used, rewrite->connection, strlen(rewrite->connection)) ||
            !append(out, capacity, &used, "\r\n", 2))
            return 0;
    }
    return used;
}
