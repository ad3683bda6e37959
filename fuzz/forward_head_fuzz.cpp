// libFuzzer target: forward_head_build over every head that the reader and the parser let
// through. The forwarded head must fit its buffer, keep the request line and every other line
// as it came, lose the client's forwarding lines and carry the proxy's own exactly once.
//
// Input: bytes 0-3 are the client's IPv4 address, bit 0 of byte 4 says TLS and bit 1 turns the
// address into the longest IPv6 text; the rest is what the client sends.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/net_address.h"
#include "http/forward_head.h"
#include "http/request_head.h"
#include "transport/backend_connect.h"
#include "scripted_stream.h"

namespace {

constexpr size_t PREFIX_SIZE = 5;
constexpr size_t BLOCK_SIZE = 512;

const char *const FORWARDING[] = {"X-Forwarded-For:", "X-Forwarded-Proto:", "X-Forwarded-Host:"};

bool is_forwarding_line(const char *line, size_t length)
{
    for (const char *name : FORWARDING) {
        size_t name_length = strlen(name);
        if (length >= name_length && strncasecmp(line, name, name_length) == 0)
            return true;
    }
    return false;
}

// Offset of the first "\r\n" in [from, end), or end.
size_t line_end(const char *text, size_t from, size_t end)
{
    for (size_t i = from; i + 1 < end; i++) {
        if (text[i] == '\r' && text[i + 1] == '\n')
            return i;
    }
    return end;
}

size_t count_forwarding_lines(const char *out, size_t length, const char *name)
{
    size_t count = 0;
    size_t name_length = strlen(name);
    for (size_t start = 0; start < length;) {
        size_t eol = line_end(out, start, length);
        if (eol - start >= name_length && strncasecmp(out + start, name, name_length) == 0)
            count++;
        start = eol + 2;
    }
    return count;
}

void check_forwarded(const RequestHead *head, const char *peer_ip, bool is_tls, const char *out, size_t length)
{
    fuzz_require(length < FORWARD_HEAD_SIZE, "forwarded head fills its buffer", (long)length);

    // The client's lines, in their order and byte for byte, less the forwarding ones.
    size_t lines_end = head->head_end + 2;
    size_t used = 0;
    size_t line = 0;
    for (size_t start = 0; start < lines_end; line++) {
        size_t eol = line_end(head->buf, start, lines_end);
        fuzz_require(eol < lines_end, "head line without its line end", (long)start);
        size_t with_end = eol + 2 - start;
        bool dropped = is_forwarding_line(head->buf + start, eol - start);
        fuzz_require(!(dropped && line == 0), "request line dropped");
        if (!dropped) {
            fuzz_require(used + with_end <= length && memcmp(out + used, head->buf + start, with_end) == 0,
                         "kept line changed or moved", (long)line);
            used += with_end;
        }
        start = eol + 2;
    }

    // Then exactly the proxy's block, which ends the head.
    char block[BLOCK_SIZE];
    int block_length = snprintf(block, sizeof block,
                                "X-Forwarded-For: %s\r\nX-Forwarded-Proto: %s\r\nX-Forwarded-Host: %s\r\n\r\n",
                                peer_ip, is_tls ? "https" : "http",
                                head->host_header[0] != '\0' ? head->host_header : "-");
    fuzz_require(length == used + (size_t)block_length && memcmp(out + used, block, (size_t)block_length) == 0,
                 "forwarding block missing, cut or not last", (long)length);
    for (const char *name : FORWARDING)
        fuzz_require(count_forwarding_lines(out, length, name) == 1, "forwarding line not there exactly once");
    // The backend must see the head end where the proxy ends it, not at a blank line made by
    // joining kept lines.
    const char *blank = (const char *)memmem(out, length, "\r\n\r\n", 4);
    fuzz_require(blank == out + length - 4, "blank line before the end of the forwarded head",
                 blank != nullptr ? (long)(blank - out) : -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < PREFIX_SIZE || size > PREFIX_SIZE + 2 * HEAD_BUF_SIZE)
        return -1;
    char peer_ip[ADDRESS_TEXT_SIZE];
    if ((data[4] & 2) != 0)
        snprintf(peer_ip, sizeof peer_ip, "ffff:ffff:ffff:ffff:ffff:ffff:%u.%u.%u.%u", data[0], data[1], data[2],
                 data[3]);
    else
        snprintf(peer_ip, sizeof peer_ip, "%u.%u.%u.%u", data[0], data[1], data[2], data[3]);
    bool is_tls = (data[4] & 1) != 0;

    RequestHead *head = (RequestHead *)malloc(sizeof(RequestHead));
    memset(head, 0x5a, sizeof *head);
    bool usable = scripted_head_read(data + PREFIX_SIZE, size - PREFIX_SIZE, 0, 0, 0, head) &&
                  request_head_parse(head);
    if (usable) {
        // Exactly the buffer's size on the heap, so that any write past it is caught.
        char *out = (char *)malloc(FORWARD_HEAD_SIZE);
        size_t length = forward_head_build(head, peer_ip, is_tls, out);
        check_forwarded(head, peer_ip, is_tls, out, length);

        // Bytes after the head are not part of it: without them the same head goes out.
        char *again = (char *)malloc(FORWARD_HEAD_SIZE);
        size_t head_length = head->head_end + 4;
        memset(head->buf + head_length, 0, head->received - head_length);
        head->received = head_length;
        size_t again_length = forward_head_build(head, peer_ip, is_tls, again);
        fuzz_require(again_length == length && memcmp(again, out, length) == 0,
                     "forwarded head depends on the bytes after it");
        free(again);
        free(out);
    }
    free(head);
    return usable ? 0 : -1;
}
