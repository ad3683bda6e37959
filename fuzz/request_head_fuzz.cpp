// libFuzzer target: a client's first bytes through request_head_read (fed in chunks whose sizes
// come from the input), request_head_parse, header_get and route_select over a fixed route
// table. The chunked reading must give what one read of everything gives. The same bytes also go
// through the redirect responder's answer, which looks them up with header_get as they came.
//
// Input: byte 0 picks the largest chunk (1 << (byte % 15)) and, by its top bit, the TLS port in
// the redirect (443 or 8443); bytes 1-2 seed the chunk sizes; byte 3 the retries (0 none, else
// about one read in 2 + byte % 14 asks to be retried); the rest is what the client sends.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "http/request_head.h"
#include "http/route_select.h"
#include "core/proxy_state.h"
#include "http/redirect_answer.h"
#include "scripted_stream.h"

namespace {

constexpr size_t PREFIX_SIZE = 4;
constexpr size_t HEAD_LIMIT = HEAD_BUF_SIZE - 1;
// The redirect responder's request and response buffers.
constexpr size_t REDIRECT_REQUEST_LIMIT = 4095;
constexpr size_t REDIRECT_RESPONSE_CAPACITY = 3072;

struct TableRoute {
    const char *host;
    const char *path_prefix;
};

// Every rule of the selection has a pair here that only it tells apart: empty, "*" and named
// hosts at equal prefix lengths, one-byte and slash-ended prefixes, a pattern with a port.
const TableRoute TABLE[ROUTE_MAX] = {
    {"", ""},
    {"", "/"},
    {"*", "/"},
    {"alpha", "/"},
    {"alpha", "/api"},
    {"", "/api/"},
    {"beta.example", "/api/orders"},
    {"*", "/api/orders"},
    {"Alpha", "/static/"},
    {"", "x"},
    {"*x", "/"},
    {"gamma:80", "/"},
    {"", "/a?b"},
    {"delta", "/api/orders/7"},
    {"", "/API"},
    {"alpha", "/api"},
};

// The route table that route_select reads, as a loaded configuration holds it.
Settings table_settings;

void load_table()
{
    proxy_state_reset();
    for (int i = 0; i < ROUTE_MAX; i++) {
        strcpy(table_settings.routes[i].host, TABLE[i].host);
        strcpy(table_settings.routes[i].path_prefix, TABLE[i].path_prefix);
        strcpy(table_settings.routes[i].target_ip, "127.0.0.1");
        table_settings.routes[i].target_port = 9000 + i;
    }
    table_settings.route_count = ROUTE_MAX;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

bool same_ignoring_case(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        if (ascii_lower(*a) != ascii_lower(*b))
            return false;
    }
    return *a == *b;
}

bool same_ignoring_case_n(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

// The selection restated as a whole: of the routes that match, those with the longest prefix;
// of these the first with a host pattern, else the first.
const Route *expected_route(const char *path, const char *host_name)
{
    size_t best_length = 0;
    bool any = false;
    bool matches[ROUTE_MAX] = {};
    for (int i = 0; i < table_settings.route_count; i++) {
        const Route &r = table_settings.routes[i];
        bool host_ok = r.host[0] == '\0' || strcmp(r.host, "*") == 0 || same_ignoring_case(r.host, host_name);
        size_t length = strlen(r.path_prefix);
        bool prefix_ok = strlen(path) >= length && memcmp(path, r.path_prefix, length) == 0;
        bool boundary_ok = length < 2 || r.path_prefix[length - 1] == '/' || path[length] == '/' ||
                           path[length] == '?' || path[length] == '\0';
        matches[i] = host_ok && prefix_ok && boundary_ok;
        if (matches[i] && (!any || length > best_length))
            best_length = length;
        any = any || matches[i];
    }
    const Route *first = nullptr;
    for (int i = 0; i < table_settings.route_count; i++) {
        if (!matches[i] || strlen(table_settings.routes[i].path_prefix) != best_length)
            continue;
        if (table_settings.routes[i].host[0] != '\0')
            return &table_settings.routes[i];
        if (first == nullptr)
            first = &table_settings.routes[i];
    }
    return first;
}

// What the reader must find in what the client sent: the first blank line within the first
// 16383 bytes, before any NUL byte.
bool expected_head_end(const uint8_t *sent, size_t size, size_t *head_end)
{
    size_t limit = size < HEAD_LIMIT ? size : HEAD_LIMIT;
    for (size_t i = 0; i + 4 <= limit; i++) {
        if (sent[i] == '\0' || sent[i + 1] == '\0' || sent[i + 2] == '\0')
            return false;
        if (memcmp(sent + i, "\r\n\r\n", 4) == 0) {
            *head_end = i;
            return true;
        }
    }
    return false;
}

void check_read(const RequestHead *head, bool complete, const uint8_t *sent, size_t size, bool chunked)
{
    size_t want_end = 0;
    bool want = expected_head_end(sent, size, &want_end);
    fuzz_require(complete == want, "head found or missed against the bytes sent", chunked);
    size_t limit = size < HEAD_LIMIT ? size : HEAD_LIMIT;
    fuzz_require(head->received <= limit && g_feed.pos == head->received, "received differs from what was read",
                 (long)head->received);
    fuzz_require(memcmp(head->buf, sent, head->received) == 0 && head->buf[head->received] == '\0',
                 "buffer differs from the bytes sent");
    if (!complete) {
        // A head that never completes ends with the stream or with a full buffer.
        fuzz_require(head->received == limit, "gave up before the end or the limit", (long)head->received);
        return;
    }
    fuzz_require(head->head_end == want_end, "blank line at the wrong offset", (long)head->head_end);
    if (chunked) {
        // Reading stops with the read that completes the blank line, not later.
        fuzz_require(head->received - g_feed.last_chunk < head->head_end + 4, "read on past the blank line",
                     (long)head->received);
    }
}

bool terminated(const char *text, size_t capacity)
{
    return memchr(text, '\0', capacity) != nullptr;
}

// The Host lookup restated over a complete head of length bytes: the first line after the
// request line, before the blank one, whose name is "host" in any letter case right before a
// colon; its value without the blanks after the colon, up to the line end, at most 255 bytes.
void expected_host_value(const char *text, size_t length, char *value)
{
    value[0] = '\0';
    const char *line = (const char *)memmem(text, length, "\r\n", 2);
    while (line != nullptr) {
        line += 2;
        size_t left = length - (size_t)(line - text);
        if (left == 0 || line[0] == '\r')
            return;
        if (left > 5 && same_ignoring_case_n(line, "host:", 5)) {
            const char *start = line + 5;
            while (*start == ' ' || *start == '\t')
                start++;
            size_t n = (size_t)((const char *)memmem(start, length - (size_t)(start - text), "\r\n", 2) - start);
            if (n > HEAD_HOST_SIZE - 1)
                n = HEAD_HOST_SIZE - 1;
            memcpy(value, start, n);
            value[n] = '\0';
            return;
        }
        line = (const char *)memmem(line, left, "\r\n", 2);
    }
}

void check_header_get(const RequestHead *head)
{
    char *value = (char *)malloc(HEAD_HOST_SIZE);
    char *other = (char *)malloc(HEAD_HOST_SIZE);
    header_get(head->buf, "Host", value);
    fuzz_require(terminated(value, HEAD_HOST_SIZE), "value not terminated");
    fuzz_require(strcmp(value, head->host_header) == 0, "parse and header_get disagree");
    static const char *const SPELLINGS[] = {"host", "HOST", "hOsT"};
    for (const char *name : SPELLINGS) {
        header_get(head->buf, name, other);
        fuzz_require(strcmp(value, other) == 0, "name case changes the value");
    }
    // The bytes after the blank line never supply the value.
    size_t head_length = head->head_end + 4;
    char *only_head = (char *)malloc(head_length + 1);
    memcpy(only_head, head->buf, head_length);
    only_head[head_length] = '\0';
    header_get(only_head, "Host", other);
    fuzz_require(strcmp(value, other) == 0, "value depends on the bytes after the head");
    char *expected = (char *)malloc(HEAD_HOST_SIZE);
    expected_host_value(only_head, head_length, expected);
    fuzz_require(strcmp(value, expected) == 0, "value is not the first Host line's");
    free(expected);
    free(only_head);
    free(other);
    free(value);
}

void check_parsed(const RequestHead *head)
{
    fuzz_require(terminated(head->path, sizeof head->path) && terminated(head->host_header, sizeof head->host_header) &&
                     terminated(head->host_name, sizeof head->host_name),
                 "parsed text not terminated");
    size_t name_length = strlen(head->host_name);
    // An absolute-form target with a host names it: the host lies in its authority, after any
    // userinfo, and the target goes on with a port, a path, a query, a fragment or its end.
    const char *path = head->path;
    size_t scheme = strncasecmp(path, "http://", 7) == 0 ? 7 : strncasecmp(path, "https://", 8) == 0 ? 8 : 0;
    const char *authority = path + scheme;
    size_t authority_length = strcspn(authority, "/?#");
    const char *host = authority;
    for (size_t i = 0; i < authority_length; i++)
        if (authority[i] == '@')
            host = authority + i + 1;
    if (scheme > 0 && strchr(":/?#", *host) == nullptr) {
        // A host of more than 255 bytes is cut, as a Host value is; a bracketed one ends at "]".
        fuzz_require(strncmp(host, head->host_name, name_length) == 0 &&
                         (host[name_length] == '\0' || strchr(":/?#", host[name_length]) != nullptr ||
                          name_length == HEAD_HOST_SIZE - 1 ||
                          (host[0] == '[' && head->host_name[name_length - 1] == ']')),
                     "host name is not the absolute target's host");
        return;
    }
    // A bracketed IPv6 literal keeps its colons up to its ']'; any other value ends at its first
    // colon.
    const char *bracket_end = head->host_header[0] == '[' ? strchr(head->host_header, ']') : nullptr;
    bool literal = bracket_end != nullptr && name_length == (size_t)(bracket_end - head->host_header) + 1;
    fuzz_require((literal || strchr(head->host_name, ':') == nullptr) &&
                     strncmp(head->host_name, head->host_header, name_length) == 0 &&
                     (literal == (bracket_end != nullptr)) &&
                     (literal || head->host_header[name_length] == '\0' || head->host_header[name_length] == ':'),
                 "host name is not the host value up to its colon, or an IPv6 literal up to its ']'");
    const char *first = strchr(head->buf, ' ');
    fuzz_require(first != nullptr && first - head->buf <= (long)HEAD_METHOD_MAX, "accepted without a method");
    fuzz_require(strncmp(first + 1, head->path, strlen(head->path)) == 0, "path is not the bytes after the space");
    check_header_get(head);

    const Route *chosen = route_select(&table_settings, head->path, head->host_name);
    fuzz_require(chosen == expected_route(head->path, head->host_name), "route differs from the rules",
                 chosen != nullptr ? (long)(chosen - table_settings.routes) : -1);
    char upper[HEAD_HOST_SIZE];
    for (size_t i = 0; i <= name_length; i++)
        upper[i] = head->host_name[i] >= 'a' && head->host_name[i] <= 'z' ? (char)(head->host_name[i] - 32)
                                                                          : head->host_name[i];
    fuzz_require(route_select(&table_settings, head->path, upper) == chosen, "host letter case changes the route");
}

// The redirect for whatever arrived, blank line or not: one status line, Location, two fixed
// lines and the blank line, with no line break that the client's bytes could have slipped in,
// and the Host value up to its first colon or line break as the host.
void check_redirect(const uint8_t *sent, size_t size, int listen_port)
{
    size_t length = size < REDIRECT_REQUEST_LIMIT ? size : REDIRECT_REQUEST_LIMIT;
    char *request = (char *)malloc(length + 1);
    memcpy(request, sent, length);
    request[length] = '\0';
    char *response = (char *)malloc(REDIRECT_RESPONSE_CAPACITY);
    size_t written = redirect_build_response(request, listen_port, response, REDIRECT_RESPONSE_CAPACITY);
    fuzz_require(written + 1 < REDIRECT_RESPONSE_CAPACITY && response[written] == '\0', "redirect cut", (long)written);
    size_t breaks = 0;
    for (size_t i = 0; i < written; i++) {
        if (response[i] == '\r' || response[i] == '\n') {
            fuzz_require(response[i] == '\r' && response[i + 1] == '\n', "bare line break in the redirect", (long)i);
            breaks++;
            i++;
        }
    }
    fuzz_require(breaks == 5 && memcmp(response + written - 4, "\r\n\r\n", 4) == 0, "redirect has other lines",
                 (long)breaks);
    static const char START[] = "HTTP/1.1 301 Moved Permanently\r\nLocation: https://";
    fuzz_require(strncmp(response, START, sizeof START - 1) == 0, "redirect status or Location missing");

    // The Location built from its parts: the Host value and the target between the first two
    // spaces, each up to a line break (the host also up to a colon, or an IPv6 literal up to its
    // ']'), or the defaults.
    char value[HEAD_HOST_SIZE];
    header_get(request, "Host", value);
    char expected[HEAD_HOST_SIZE + 2 * HEAD_PATH_SIZE];
    size_t line_length = strcspn(value, "\r\n");
    const char *bracket_end = value[0] == '[' ? (const char *)memchr(value, ']', line_length) : nullptr;
    size_t host_length = bracket_end != nullptr ? (size_t)(bracket_end - value) + 1 : strcspn(value, ":\r\n");
    int used = host_length > 0 ? snprintf(expected, sizeof expected, "%.*s", (int)host_length, value)
                               : snprintf(expected, sizeof expected, "localhost");
    if (listen_port != 443)
        used += snprintf(expected + used, sizeof expected - (size_t)used, ":%d", listen_port);
    const char *first = strchr(request, ' ');
    const char *second = first != nullptr ? strchr(first + 1, ' ') : nullptr;
    size_t path_length = 0;
    if (second != nullptr) {
        path_length = strcspn(first + 1, "\r\n");
        if (path_length > (size_t)(second - first - 1))
            path_length = (size_t)(second - first - 1);
        if (path_length > HEAD_PATH_SIZE - 1)
            path_length = HEAD_PATH_SIZE - 1;
    }
    if (path_length > 0)
        snprintf(expected + used, sizeof expected - (size_t)used, "%.*s\r\n", (int)path_length, first + 1);
    else
        snprintf(expected + used, sizeof expected - (size_t)used, "/\r\n");
    fuzz_require(strncmp(response + sizeof START - 1, expected, strlen(expected)) == 0,
                 "Location is not the host, port and path asked for", listen_port);
    free(response);
    free(request);
}

// Offset of the second space of the received text, or -1: where the path ends.
long second_space(const RequestHead *head)
{
    const char *first = strchr(head->buf, ' ');
    const char *second = first != nullptr ? strchr(first + 1, ' ') : nullptr;
    return second != nullptr ? second - head->buf : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < PREFIX_SIZE || size > PREFIX_SIZE + 2 * HEAD_BUF_SIZE)
        return -1;
    if (table_settings.route_count != ROUTE_MAX)
        load_table();
    size_t max_chunk = (size_t)1 << (data[0] % 15);
    uint32_t seed = (uint32_t)data[1] | (uint32_t)data[2] << 8;
    uint32_t retry_one_in = data[3] == 0 ? 0 : 2 + data[3] % 14;
    const uint8_t *sent = data + PREFIX_SIZE;
    size_t sent_size = size - PREFIX_SIZE;

    RequestHead *whole = (RequestHead *)malloc(sizeof(RequestHead));
    RequestHead *chunked = (RequestHead *)malloc(sizeof(RequestHead));
    memset(whole, 0x5a, sizeof *whole);
    memset(chunked, 0xa5, sizeof *chunked);
    bool whole_ok = scripted_head_read(sent, sent_size, 0, 0, 0, whole);
    check_read(whole, whole_ok, sent, sent_size, false);
    bool chunked_ok = scripted_head_read(sent, sent_size, max_chunk, seed, retry_one_in, chunked);
    check_read(chunked, chunked_ok, sent, sent_size, true);

    if (whole_ok) {
        fuzz_require(chunked->head_end == whole->head_end, "chunked head ends elsewhere");
        bool whole_parsed = request_head_parse(whole);
        bool chunked_parsed = request_head_parse(chunked);
        if (whole_parsed)
            check_parsed(whole);
        if (chunked_parsed)
            check_parsed(chunked);
        // The space searches run over all that was received, so only a request line whose two
        // spaces lie inside the head must parse alike however it arrived.
        long end = second_space(whole);
        if (end != -1 && (size_t)end < whole->head_end + 4) {
            fuzz_require(whole_parsed == chunked_parsed, "chunked head parsed differently");
            if (whole_parsed) {
                fuzz_require(strcmp(whole->path, chunked->path) == 0 &&
                                 strcmp(whole->host_header, chunked->host_header) == 0 &&
                                 strcmp(whole->host_name, chunked->host_name) == 0,
                             "chunked head gave other values");
                fuzz_require(route_select(&table_settings, whole->path, whole->host_name) ==
                                 route_select(&table_settings, chunked->path, chunked->host_name),
                             "chunked head routed elsewhere");
            }
        }
    }
    check_redirect(sent, sent_size, (data[0] & 0x80) != 0 ? 443 : 8443);
    free(chunked);
    free(whole);
    return 0;
}
