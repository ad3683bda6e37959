// Header lines of a head that the message parser has accepted, and the heads the proxy sends on:
// the request with its forwarding lines and without the client's hop-by-hop headers, and the
// response without the backend's.
#pragma once

#include <stddef.h>

// One header line: its name and its value without the spaces and tabs around it.
struct HeadLine {
    const char *start;        // the line's first byte
    size_t length;            // up to and with its "\r\n"
    const char *name;
    size_t name_length;
    const char *value;
    size_t value_length;
};

// Walks the header lines of a head of length bytes, from its first line to its blank line.
struct HeadCursor {
    const char *next;
    const char *end;
};

// head starts with the request or status line; length counts the blank line.
void head_cursor_start(HeadCursor *cursor, const char *head, size_t length);
bool head_cursor_next(HeadCursor *cursor, HeadLine *line);

bool header_name_is(const HeadLine *line, const char *name);

// Whether a comma-separated list holds token, compared without regard to case.
bool list_has_token(const char *list, size_t length, const char *token, size_t token_length);

// What the proxy states in place of the hop-by-hop headers it leaves out.
struct HopRewrite {
    bool keep_upgrade;        // an upgrade request or its 101 answer: Upgrade passes on
    const char *connection;   // the value of the proxy's own Connection line, or nullptr
    bool drop_transfer_encoding;  // a response whose chunked body goes out without its framing
    // Bytes the caller has already written at the start of out, its own request line (and Host
    // line, with drop_host): the head's request line is left out. 0: the head's is copied.
    size_t written;
    bool drop_host;
};

// Copies the head of length bytes into out (capacity bytes) without Connection, the headers it
// names, Keep-Alive, Proxy-Connection, TE, Trailer (requests only), Upgrade (unless kept) and,
// for a request, the client's forwarding lines, and writes a request's Content-Length without
// leading zeros; then adds the proxy's Connection line. Ends
// without the blank line. Returns the length, or 0 when out is too small.
size_t head_copy_end_to_end(const char *head, size_t length, bool is_request, const HopRewrite *rewrite,
                            char *out, size_t capacity);
