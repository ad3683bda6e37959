// The first request head of a tunnel-mode session and the values routing needs from it.
#pragma once

#include <stddef.h>

constexpr size_t HEAD_BUF_SIZE = 16384;
constexpr size_t HEAD_PATH_SIZE = 2048;
constexpr size_t HEAD_HOST_SIZE = 256;
constexpr size_t HEAD_METHOD_MAX = 15;

struct RequestHead {
    char buf[HEAD_BUF_SIZE];     // received bytes, NUL-terminated
    size_t received;             // bytes in buf, including any after the head
    size_t head_end;             // offset of the first "\r\n\r\n"
    size_t text_end;             // where the NUL-terminated text of buf ends, for the search
    char path[HEAD_PATH_SIZE];
    char host_header[HEAD_HOST_SIZE];  // the Host value as sent, port included
    char host_name[HEAD_HOST_SIZE];    // an absolute-form target's host, else host_header without its port
};

// request_head_take outcomes.
constexpr int HEAD_INCOMPLETE = 0;
constexpr int HEAD_COMPLETE = 1;
constexpr int HEAD_TOO_LONG = -1;

// Empties head for a new head.
void request_head_begin(RequestHead *head);

// Room left in buf for the next bytes received.
size_t request_head_room(const RequestHead *head);

// Takes n bytes just received at buf + received and looks for the blank line: HEAD_COMPLETE with
// head_end set, HEAD_INCOMPLETE, or HEAD_TOO_LONG once the buffer is full without it.
int request_head_take(RequestHead *head, size_t n);

// Takes the path and the Host value. False for a head that has no method token of at most 15
// bytes followed by a target between two spaces.
bool request_head_parse(RequestHead *head);

// Finds header name (ASCII case-insensitive) among the header lines of text and copies its
// value, at most 255 bytes, into value (HEAD_HOST_SIZE bytes); empty when not found.
void header_get(const char *text, const char *name, char *value);
