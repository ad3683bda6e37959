// Checks and rewrites of request parts that a parser accepts but a backend could read in a
// different way than the proxy: the request line, the target and its path, Host values and
// trailer fields. Pure functions on bytes, shared by every engine.
#pragma once

#include <stddef.h>

// A part of a text that is not NUL-terminated.
struct ByteSpan {
    const char *data;
    size_t length;
};

// The three parts of a request line.
struct RequestLine {
    ByteSpan method;
    ByteSpan target;
    ByteSpan version;
};

// Splits line (without its "\r\n") into a method token, a target of visible ASCII bytes and
// "HTTP/" digit "." digit, separated by single spaces. False for anything else.
bool request_line_split(const char *line, size_t length, RequestLine *parts);

// Whether text is one or more token characters (the grammar of a method or a header name).
bool is_token(const char *text, size_t length);

// Whether an unparsed request begins with a method that is a token: its bytes up to the first
// space, or all of them when no space has arrived yet. Line ends before it are skipped.
bool request_begins_with_token(const char *bytes, size_t length);

// A request target taken apart. For an absolute-form target the authority is the host of the
// request; origin is what goes to the backend ("/" when the absolute form has no path).
struct RequestTarget {
    bool absolute;          // "http://" or "https://", in any case
    ByteSpan authority;     // absolute form: between "//" and the path, query or end
    ByteSpan origin;        // the path and query, or the whole target when not absolute
};

// Takes target apart without judging it.
void request_target_split(const char *target, size_t length, RequestTarget *parts);

// Whether value is a uri-host with an optional port: a reg-name or IPv4 address (letters,
// digits, "-._~", the sub-delims but the comma, %-escapes) or a bracketed IP literal, then ":"
// and digits.
bool host_value_is_valid(const char *value, size_t length);

// The host of an authority or Host value, without userinfo and port: what routing compares.
ByteSpan host_name_of(const char *value, size_t length);

// Removes dot-segments from the path of an origin-form target ("/..." with an optional query)
// and merges repeated slashes into out (capacity bytes, NUL-terminated); the query is kept as it
// is. Returns the length, or 0 for a path that climbs above the root, holds a "\" or an encoded
// "/" or "." (%2F, %2E) or does not fit.
size_t path_normalise(const char *target, size_t length, char *out, size_t capacity);

// Whether a field name holds "_" and reads as Content-Length, Transfer-Encoding, Host or
// Connection once "_" is taken for "-", as gateways that map names to variables take it: such a
// field would frame or route the request behind them in a way the proxy never saw.
bool name_looks_like_control_field(const char *name, size_t length);

// Whether a field must not be taken from a trailer section: framing, routing, authentication,
// request modifiers, response controls, how to process the content, hop-by-hop fields and the
// proxy's own forwarding lines.
bool trailer_is_forbidden(const char *name, size_t length);

// Copies a trailer section (the field lines after the last chunk, up to and with the blank
// line) into out, each allowed field as "name: value\r\n", then the blank line. Returns the
// length, or 0 when out is too small or the section is malformed.
size_t trailers_rewrite(const char *section, size_t length, char *out, size_t capacity);
