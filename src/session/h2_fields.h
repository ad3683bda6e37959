// An HTTP/1.1 head's lines as HTTP/2 fields, for a response's HEADERS and its trailing HEADERS.
#pragma once

#include <stddef.h>

#include <nghttp2/nghttp2.h>

// Fields of one response head or trailer section at most; a longer one is refused as malformed.
constexpr size_t H2_FIELDS_MAX = 512;

enum H2FieldsOf { FIELDS_OF_HEAD, FIELDS_OF_TRAILERS };

// The lines of text (a start line, the fields, the blank line) as fields from fields[at] on:
// names lowercased in place, the fields that name the connection left out, and for a trailer
// section those that frame the message. Returns the count of fields in all, or H2_FIELDS_MAX + 1
// when they do not fit. *list_size gets their size as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
size_t h2_fields_from_lines(char *text, size_t length, H2FieldsOf of, nghttp2_nv *fields, size_t at,
                            size_t *list_size);
