// The trailer sections of a stream, both ways: a request's trailing HEADERS goes to the backend as
// the trailer section of its chunked body, and a response's trailer section comes back as a
// trailing HEADERS frame. Each section is allocated when it begins, as few streams carry one.
#include <stdlib.h>
#include <string.h>

#include <nghttp2/nghttp2.h>

#include "core/bounded_copy.h"
#include "session/h2_fields.h"
#include "session/h2_session.h"

// The last chunk's size line, which the request's section follows, and the blank line that ends it.
static const char LAST_CHUNK_LINE[] = {'0', '\r', '\n'};
static const char SECTION_END[] = {'\r', '\n'};
// What a field costs beside its name and value, as the header list size counts it.
constexpr size_t FIELD_OVERHEAD = 32;
// A placeholder start line ahead of a response's section, so that the head cursor reads it as a head.
static const char PLACEHOLDER_LINE[] = {'T', '\r', '\n'};

static H2Trailers *trailers_new(const char *first_line, size_t length)
{
    H2Trailers *trailers = (H2Trailers *)malloc(sizeof *trailers);
    if (trailers == nullptr)
        return nullptr;
    memcpy(trailers->text, first_line, length);
    trailers->length = length;
    trailers->sent = 0;
    trailers->list_size = 0;
    trailers->too_large = false;
    return trailers;
}

static bool append(H2Trailers *trailers, size_t reserve, const void *data, size_t length)
{
    if (sizeof trailers->text - reserve - trailers->length < length)
        return false;
    memcpy(trailers->text + trailers->length, data, length);
    trailers->length += length;
    return true;
}

// ---- the request's ----

bool h2_trailers_take_request_field(H2Stream *stream, const uint8_t *name, size_t name_length, const uint8_t *value,
                                    size_t value_length)
{
    // A body with a length has no trailer section in HTTP/1.1; a stream already answered (431)
    // sends nothing on. Either way the fields go no further.
    if (!stream->chunked || !stream->head_done)
        return true;
    if (stream->request_trailers == nullptr) {
        stream->request_trailers = trailers_new(LAST_CHUNK_LINE, sizeof LAST_CHUNK_LINE);
        if (stream->request_trailers == nullptr)
            return false;
    }
    H2Trailers *trailers = stream->request_trailers;
    trailers->list_size += name_length + value_length + FIELD_OVERHEAD;
    if (trailers->list_size > (size_t)stream->session->limits.max_header_list)
        return false;
    // The library has checked the name (lowercase, a token) and the value (no line break).
    return append(trailers, sizeof SECTION_END, name, name_length) && append(trailers, sizeof SECTION_END, ": ", 2) &&
           append(trailers, sizeof SECTION_END, value, value_length) && append(trailers, sizeof SECTION_END, "\r\n", 2);
}

void h2_trailers_end_request(H2Stream *stream)
{
    // Room for the blank line was kept as the fields came.
    if (stream->request_trailers != nullptr)
        (void)append(stream->request_trailers, 0, SECTION_END, sizeof SECTION_END);
}

long h2_trailers_last_chunk(H2Stream *stream, char *buf, size_t cap)
{
    H2Trailers *trailers = stream->request_trailers;
    return (long)copy_part(buf, cap, trailers->text, trailers->length, &trailers->sent);
}

// ---- the response's ----

bool h2_trailers_keep_response(H2Stream *stream, const char *data, size_t length)
{
    if (stream->response_trailers == nullptr) {
        stream->response_trailers = trailers_new(PLACEHOLDER_LINE, sizeof PLACEHOLDER_LINE);
        if (stream->response_trailers == nullptr)
            return false;
    }
    H2Trailers *trailers = stream->response_trailers;
    if (!trailers->too_large && !append(trailers, 0, data, length))
        trailers->too_large = true;
    return true;
}

H2TrailersOutcome h2_trailers_submit_response(H2Stream *stream)
{
    H2Trailers *trailers = stream->response_trailers;
    if (trailers == nullptr)
        return TRAILERS_NONE;
    if (trailers->too_large)
        return TRAILERS_TOO_LARGE;
    nghttp2_nv fields[H2_FIELDS_MAX];
    size_t list_size = 0;
    size_t count = h2_fields_from_lines(trailers->text, trailers->length, FIELDS_OF_TRAILERS, fields, 0, &list_size);
    if (count > H2_FIELDS_MAX || list_size > (size_t)stream->session->limits.max_header_list)
        return TRAILERS_TOO_LARGE;
    // An empty section (or one of left-out fields only): the last DATA frame ends the stream.
    if (count == 0)
        return TRAILERS_NONE;
    if (nghttp2_submit_trailer(stream->session->ng, stream->id, fields, count) != 0)
        return TRAILERS_TOO_LARGE;
    return TRAILERS_SUBMITTED;
}

void h2_trailers_free(H2Stream *stream)
{
    free(stream->request_trailers);
    stream->request_trailers = nullptr;
    free(stream->response_trailers);
    stream->response_trailers = nullptr;
}
