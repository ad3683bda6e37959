// Request-line, target, Host and trailer rules. Each function decides on the bytes it is given
// and touches no state, so the parser-driven paths of every engine call the same code.
#include "http/request_rules.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "http/head_lines.h"
#include "http/host_name.h"

// The longest bracketed IPv6 text inet_pton can take, with its NUL.
constexpr size_t IPV6_TEXT_SIZE = 64;

static bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static bool is_unreserved(char c)
{
    return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

static bool is_sub_delim(char c)
{
    return c != '\0' && strchr("!$&'()*+,;=", c) != nullptr;
}

static bool is_token_char(char c)
{
    return is_alnum(c) || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(const char *text, size_t length)
{
    if (length == 0)
        return false;
    for (size_t i = 0; i < length; i++)
        if (!is_token_char(text[i]))
            return false;
    return true;
}

static bool is_digits(const char *text, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (!is_digit(text[i]))
            return false;
    return true;
}

bool request_line_split(const char *line, size_t length, RequestLine *parts)
{
    const char *end = line + length;
    const char *first = (const char *)memchr(line, ' ', length);
    if (first == nullptr)
        return false;
    const char *second = (const char *)memchr(first + 1, ' ', (size_t)(end - first - 1));
    if (second == nullptr)
        return false;
    parts->method = {line, (size_t)(first - line)};
    parts->target = {first + 1, (size_t)(second - first - 1)};
    parts->version = {second + 1, (size_t)(end - second - 1)};
    if (!is_token(parts->method.data, parts->method.length) || parts->target.length == 0)
        return false;
    // A third space, a tab or any byte outside visible ASCII makes the target ambiguous.
    for (size_t i = 0; i < parts->target.length; i++) {
        unsigned char c = (unsigned char)parts->target.data[i];
        if (c <= 0x20 || c >= 0x7F)
            return false;
    }
    const char *v = parts->version.data;
    return parts->version.length == 8 && memcmp(v, "HTTP/", 5) == 0 && is_digit(v[5]) && v[6] == '.' &&
           is_digit(v[7]);
}

bool request_begins_with_token(const char *bytes, size_t length)
{
    size_t start = 0;
    while (start < length && (bytes[start] == '\r' || bytes[start] == '\n'))
        start++;
    const char *space = (const char *)memchr(bytes + start, ' ', length - start);
    size_t end = space != nullptr ? (size_t)(space - bytes) : length;
    return is_token(bytes + start, end - start);
}

void request_target_split(const char *target, size_t length, RequestTarget *parts)
{
    parts->absolute = false;
    parts->authority = {target, 0};
    parts->origin = {target, length};
    size_t scheme = 0;
    if (length >= 7 && strncasecmp(target, "http://", 7) == 0)
        scheme = 7;
    else if (length >= 8 && strncasecmp(target, "https://", 8) == 0)
        scheme = 8;
    if (scheme == 0)
        return;
    const char *authority = target + scheme;
    size_t rest = length - scheme;
    size_t authority_length = 0;
    while (authority_length < rest && strchr("/?#", authority[authority_length]) == nullptr)
        authority_length++;
    parts->absolute = true;
    parts->authority = {authority, authority_length};
    parts->origin = {authority + authority_length, rest - authority_length};
}

// A reg-name, less the comma: a backend may read a Host with a comma as a list and take any of
// its items.
static bool reg_name_is_valid(const char *text, size_t length)
{
    if (memchr(text, ',', length) != nullptr)
        return false;
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '%') {
            if (length - i < 3 || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))
                return false;
            i += 2;
        } else if (!is_unreserved(text[i]) && !is_sub_delim(text[i])) {
            return false;
        }
    }
    return true;
}

// The inside of "[...]": an IPv6 address, or a future form "v" hex "." and then more.
static bool ip_literal_is_valid(const char *text, size_t length)
{
    if (length > 0 && (text[0] == 'v' || text[0] == 'V')) {
        const char *dot = (const char *)memchr(text, '.', length);
        if (dot == nullptr || dot == text + 1 || dot == text + length - 1)
            return false;
        for (const char *p = text + 1; p < dot; p++)
            if (!is_hex(*p))
                return false;
        for (const char *p = dot + 1; p < text + length; p++)
            if (!is_unreserved(*p) && !is_sub_delim(*p) && *p != ':')
                return false;
        return true;
    }
    char address[IPV6_TEXT_SIZE];
    if (length == 0 || length >= sizeof address)
        return false;
    memcpy(address, text, length);
    address[length] = '\0';
    unsigned char binary[16];
    return inet_pton(AF_INET6, address, binary) == 1;
}

bool host_value_is_valid(const char *value, size_t length)
{
    const char *port;
    if (length > 0 && value[0] == '[') {
        const char *close = (const char *)memchr(value, ']', length);
        if (close == nullptr || !ip_literal_is_valid(value + 1, (size_t)(close - value - 1)))
            return false;
        port = close + 1;
    } else {
        const char *colon = (const char *)memchr(value, ':', length);
        port = colon != nullptr ? colon : value + length;
        if (!reg_name_is_valid(value, (size_t)(port - value)))
            return false;
    }
    size_t port_length = (size_t)(value + length - port);
    return port_length == 0 || (port[0] == ':' && is_digits(port + 1, port_length - 1));
}

ByteSpan host_name_of(const char *value, size_t length)
{
    const char *at = (const char *)memrchr(value, '@', length);
    if (at != nullptr) {
        length -= (size_t)(at + 1 - value);
        value = at + 1;
    }
    return {value, host_name_length(value, length)};
}

static bool has_encoded_slash_or_dot(const char *path, size_t length)
{
    for (size_t i = 0; i + 2 < length; i++) {
        if (path[i] != '%' || path[i + 1] != '2')
            continue;
        char c = path[i + 2];
        if (c == 'F' || c == 'f' || c == 'E' || c == 'e')
            return true;
    }
    return false;
}

size_t path_normalise(const char *target, size_t length, char *out, size_t capacity)
{
    if (length == 0 || target[0] != '/' || capacity == 0)
        return 0;
    const char *query = (const char *)memchr(target, '?', length);
    size_t path_length = query != nullptr ? (size_t)(query - target) : length;
    // "\" is no URI character, and servers that take it for "/" would see other segments.
    if (has_encoded_slash_or_dot(target, path_length) || memchr(target, '\\', path_length) != nullptr)
        return 0;
    size_t used = 0;
    size_t depth = 0;
    size_t at = 0;
    // Each round takes one "/segment"; out always holds "/" and then whole segments.
    while (at < path_length) {
        const char *segment = target + at + 1;
        const char *next = (const char *)memchr(segment, '/', path_length - at - 1);
        size_t segment_length = next != nullptr ? (size_t)(next - segment) : path_length - at - 1;
        bool last = next == nullptr;
        // Repeated slashes are merged, as servers that merge them would read the path.
        if (segment_length == 0 && !last) {
            at++;
            continue;
        }
        bool dot = segment_length == 1 && segment[0] == '.';
        bool dot_dot = segment_length == 2 && segment[0] == '.' && segment[1] == '.';
        if (dot_dot) {
            if (depth == 0)
                return 0;
            while (used > 0 && out[used - 1] != '/')
                used--;
            used--;
            depth--;
        }
        if (dot || dot_dot) {
            // "/a/." and "/a/b/.." name the folder "/a/".
            if (last) {
                if (used + 1 >= capacity)
                    return 0;
                out[used++] = '/';
            }
        } else {
            if (used + 1 + segment_length >= capacity)
                return 0;
            out[used++] = '/';
            memcpy(out + used, segment, segment_length);
            used += segment_length;
            depth++;
        }
        at += 1 + segment_length;
    }
    size_t query_length = length - path_length;
    if (used + query_length >= capacity)
        return 0;
    memcpy(out + used, target + path_length, query_length);
    used += query_length;
    out[used] = '\0';
    return used;
}

bool name_looks_like_control_field(const char *name, size_t length)
{
    if (memchr(name, '_', length) == nullptr)
        return false;
    static const char *const CONTROL_FIELDS[] = {"Content-Length", "Transfer-Encoding", "Host", "Connection"};
    for (const char *field : CONTROL_FIELDS) {
        if (strlen(field) != length)
            continue;
        size_t i = 0;
        while (i < length && tolower((unsigned char)(name[i] == '_' ? '-' : name[i])) == tolower((unsigned char)field[i]))
            i++;
        if (i == length)
            return true;
    }
    return false;
}

bool trailer_is_forbidden(const char *name, size_t length)
{
    static const char *const FORBIDDEN[] = {
        // framing and routing
        "Content-Length", "Transfer-Encoding", "Host", "Trailer",
        // hop-by-hop
        "Connection", "Keep-Alive", "Proxy-Connection", "TE", "Upgrade",
        // request modifiers: controls and conditionals
        "Cache-Control", "Expect", "Max-Forwards", "Pragma", "Range", "If-Match", "If-None-Match",
        "If-Modified-Since", "If-Unmodified-Since", "If-Range",
        // authentication and cookies
        "Authorization", "Proxy-Authorization", "WWW-Authenticate", "Proxy-Authenticate",
        "Authentication-Info", "Proxy-Authentication-Info", "Cookie", "Set-Cookie",
        // response controls
        "Age", "Date", "Expires", "Location", "Retry-After", "Vary", "Warning",
        // how to process the content
        "Content-Encoding", "Content-Type", "Content-Range",
        // the proxy's own lines
        "X-Forwarded-For", "X-Forwarded-Proto", "X-Forwarded-Host", "Forwarded"};
    for (const char *forbidden : FORBIDDEN)
        if (strlen(forbidden) == length && strncasecmp(name, forbidden, length) == 0)
            return true;
    return false;
}

static bool append(char *out, size_t capacity, size_t *used, const char *text, size_t length)
{
    if (capacity - *used < length)
        return false;
    memcpy(out + *used, text, length);
    *used += length;
    return true;
}

size_t trailers_rewrite(const char *section, size_t length, char *out, size_t capacity)
{
    HeadCursor cursor = {section, section + length};
    HeadLine line;
    size_t used = 0;
    while (head_cursor_next(&cursor, &line)) {
        if (!is_token(line.name, line.name_length))
            return 0;
        if (trailer_is_forbidden(line.name, line.name_length))
            continue;
        if (!append(out, capacity, &used, line.name, line.name_length) || !append(out, capacity, &used, ": ", 2) ||
            !append(out, capacity, &used, line.value, line.value_length) || !append(out, capacity, &used, "\r\n", 2))
            return 0;
    }
    // The cursor stops at the blank line, which must end the section.
    if (cursor.end - cursor.next != 2 || memcmp(cursor.next, "\r\n", 2) != 0)
        return 0;
    return append(out, capacity, &used, "\r\n", 2) ? used : 0;
}
