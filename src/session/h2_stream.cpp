// One HTTP/2 stream as an HTTP/1.1 exchange: its header block rebuilt as a request head, its DATA
// as the body (chunked when no length was given), and the response the exchange rules write
// parsed back into a status, fields and body bytes for HEADERS and DATA.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <nghttp2/nghttp2.h>

#include "core/bounded_copy.h"
#include "session/error_answer.h"
#include "session/h2_fields.h"
#include "session/h2_session.h"
#include "transport/client_stream.h"

// Room left at the head's end for the framing line and the blank line.
constexpr size_t HEAD_TAIL_ROOM = 32;
// A chunk's size line and its closing line end: "ffff\r\n" and "\r\n".
constexpr size_t CHUNK_FRAMING_ROOM = 16;
// A chunk's closing line end, and the last chunk with an empty trailer section.
static const char CHUNK_END[] = {'\r', '\n'};
static const char LAST_CHUNK[] = {'0', '\r', '\n', '\r', '\n'};

static const char *const PSEUDO_NAMES[PSEUDO_COUNT] = {":method", ":scheme", ":authority", ":path"};

void h2_stream_init(H2Stream *stream, H2Session *session, int32_t id)
{
    // Every state begins at zero; the buffers behind it are left as they are, so that only the
    // pages a stream writes become resident.
    memset(stream, 0, offsetof(H2Stream, pseudo));
    stream->session = session;
    stream->id = id;
    message_parser_init(&stream->response, MESSAGE_RESPONSE);
    stream->response.stop_at_trailers = true;
}

// ---- the request ----

static bool name_is(const uint8_t *name, size_t length, const char *text)
{
    return length == strlen(text) && memcmp(name, text, length) == 0;
}

static bool head_append(H2Stream *stream, const char *data, size_t length)
{
    if (sizeof stream->head - HEAD_TAIL_ROOM - stream->head_length < length)
        return false;
    memcpy(stream->head + stream->head_length, data, length);
    stream->head_length += length;
    return true;
}

// An absent one is empty; the library refuses such a request before it is passed on.
static const char *pseudo_value(const H2Stream *stream, H2Pseudo which, size_t *length)
{
    *length = stream->pseudo_seen[which] ? stream->pseudo_length[which] : 0;
    return stream->pseudo + (stream->pseudo_seen[which] ? stream->pseudo_at[which] : 0);
}

// The request line and the Host line from the pseudo-header fields, before the first field.
static bool begin_fields(H2Stream *stream)
{
    stream->fields_begun = true;
    size_t method_length = 0, path_length = 0, authority_length = 0;
    const char *method = pseudo_value(stream, PSEUDO_METHOD, &method_length);
    const char *path = pseudo_value(stream, PSEUDO_PATH, &path_length);
    const char *authority = pseudo_value(stream, PSEUDO_AUTHORITY, &authority_length);
    // CONNECT names its target by :authority alone; the exchange rules refuse it.
    if (!stream->pseudo_seen[PSEUDO_PATH]) {
        path = authority;
        path_length = authority_length;
    }
    stream->head_is_head = method_length == 4 && memcmp(method, "HEAD", 4) == 0;
    bool fits = head_append(stream, method, method_length) && head_append(stream, " ", 1) &&
                head_append(stream, path, path_length) && head_append(stream, " HTTP/1.1\r\n", 11);
    if (fits && stream->pseudo_seen[PSEUDO_AUTHORITY])
        fits = head_append(stream, "host: ", 6) && head_append(stream, authority, authority_length) &&
               head_append(stream, "\r\n", 2);
    return fits;
}

// HTTP/2 may split the cookie field; an HTTP/1.1 server expects one, its parts joined by "; ".
// Only cookie values follow the pseudo-header values in their buffer, so they stay contiguous.
static bool join_cookie(H2Stream *stream, const uint8_t *value, size_t value_length)
{
    size_t separator = stream->cookie_length > 0 ? 2 : 0;
    if (sizeof stream->pseudo - stream->pseudo_used < separator + value_length) {
        stream->too_large = true;
        return true;
    }
    if (stream->cookie_length == 0)
        stream->cookie_at = stream->pseudo_used;
    char *at = stream->pseudo + stream->pseudo_used;
    if (separator > 0)
        memcpy(at, "; ", separator);
    memcpy(at + separator, value, value_length);
    stream->pseudo_used += separator + value_length;
    stream->cookie_length += separator + value_length;
    return true;
}

bool h2_stream_take_field(H2Stream *stream, const uint8_t *name, size_t name_length, const uint8_t *value,
                          size_t value_length)
{
    // Every field costs its name, its value and 32 bytes, as SETTINGS_MAX_HEADER_LIST_SIZE counts.
    stream->list_size += name_length + value_length + 32;
    if (stream->list_size > (size_t)stream->session->limits.max_header_list)
        stream->too_large = true;
    if (stream->too_large)
        return true;
    if (name_length > 0 && name[0] == ':') {
        for (int which = 0; which < PSEUDO_COUNT; which++) {
            if (!name_is(name, name_length, PSEUDO_NAMES[which]))
                continue;
            if (sizeof stream->pseudo - stream->pseudo_used < value_length) {
                stream->too_large = true;
                return true;
            }
            memcpy(stream->pseudo + stream->pseudo_used, value, value_length);
            stream->pseudo_at[which] = stream->pseudo_used;
            stream->pseudo_length[which] = value_length;
            stream->pseudo_seen[which] = true;
            stream->pseudo_used += value_length;
            return true;
        }
        // The library lets through only the request's own pseudo-header fields.
        return false;
    }
    if (!stream->fields_begun && !begin_fields(stream)) {
        stream->too_large = true;
        return true;
    }
    // :authority stands for Host; a Host field beside it says the same or is ignored.
    if (name_is(name, name_length, "host") && stream->pseudo_seen[PSEUDO_AUTHORITY])
        return true;
    if (name_is(name, name_length, "cookie"))
        return join_cookie(stream, value, value_length);
    if (name_is(name, name_length, "content-length"))
        stream->has_length = true;
    bool fits = head_append(stream, (const char *)name, name_length) && head_append(stream, ": ", 2) &&
                head_append(stream, (const char *)value, value_length) && head_append(stream, "\r\n", 2);
    if (!fits)
        stream->too_large = true;
    return true;
}

bool h2_stream_head_end(H2Stream *stream, bool end_stream)
{
    stream->request_ended = end_stream;
    if (!stream->too_large && !stream->fields_begun && !begin_fields(stream))
        stream->too_large = true;
    if (!stream->too_large && stream->cookie_length > 0 &&
        !(head_append(stream, "cookie: ", 8) && head_append(stream, stream->pseudo + stream->cookie_at, stream->cookie_length) &&
          head_append(stream, "\r\n", 2)))
        stream->too_large = true;
    if (stream->too_large) {
        // The answer an HTTP/1.1 client gets, as HEADERS and DATA.
        char text[ERROR_ANSWER_SIZE];
        size_t length = error_answer_text(ANSWER_HEAD_TOO_LARGE, text);
        return length > 0 && h2_stream_write(stream, text, length) == (long)length;
    }
    // Without a length, a body the head does not end is framed as chunks.
    if (!end_stream && !stream->has_length) {
        stream->chunked = true;
        memcpy(stream->head + stream->head_length, "transfer-encoding: chunked\r\n", 28);
        stream->head_length += 28;
    }
    memcpy(stream->head + stream->head_length, "\r\n", 2);
    stream->head_length += 2;
    stream->head_done = true;
    return true;
}

bool h2_stream_take_body(H2Stream *stream, const uint8_t *data, size_t length)
{
    if (stream->body_start > 0) {
        memmove(stream->body, stream->body + stream->body_start, stream->body_end - stream->body_start);
        stream->body_end -= stream->body_start;
        stream->body_start = 0;
    }
    if (sizeof stream->body - stream->body_end < length)
        return false;
    memcpy(stream->body + stream->body_end, data, length);
    stream->body_end += length;
    return true;
}

void h2_stream_request_end(H2Stream *stream)
{
    stream->request_ended = true;
    h2_trailers_end_request(stream);
}

// Body bytes as the exchange reads them: as they came, or each read's bytes as one chunk.
static long read_body(H2Stream *stream, char *buf, size_t cap)
{
    size_t waiting = stream->body_end - stream->body_start;
    const char *from = stream->body + stream->body_start;
    size_t length = waiting;
    long total = 0;
    if (!stream->chunked) {
        if (length > cap)
            length = cap;
        memcpy(buf, from, length);
        total = (long)length;
    } else {
        if (cap <= CHUNK_FRAMING_ROOM)
            return CLIENT_RETRY;
        if (length > cap - CHUNK_FRAMING_ROOM)
            length = cap - CHUNK_FRAMING_ROOM;
        int line = snprintf(buf, cap, "%zx\r\n", length);
        memcpy(buf + line, from, length);
        memcpy(buf + line + length, CHUNK_END, sizeof CHUNK_END);
        total = (long)(line + length + sizeof CHUNK_END);
    }
    stream->body_start += length;
    if (stream->body_start == stream->body_end)
        stream->body_start = stream->body_end = 0;
    // The client may send as much again.
    (void)nghttp2_session_consume(stream->session->ng, stream->id, length);
    return total;
}

long h2_stream_read(H2Stream *stream, char *buf, size_t cap)
{
    if (stream->closed)
        return CLIENT_END;
    if (stream->head_sent < stream->head_length)
        return (long)copy_part(buf, cap, stream->head, stream->head_length, &stream->head_sent);
    if (stream->body_start < stream->body_end)
        return read_body(stream, buf, cap);
    if (!stream->request_ended)
        return CLIENT_RETRY;
    if (stream->chunked && !stream->last_chunk_sent && stream->request_trailers != nullptr) {
        long n = h2_trailers_last_chunk(stream, buf, cap);
        if (n > 0)
            return n;
        stream->last_chunk_sent = true;
    }
    if (stream->chunked && !stream->last_chunk_sent) {
        if (cap < sizeof LAST_CHUNK)
            return CLIENT_RETRY;
        memcpy(buf, LAST_CHUNK, sizeof LAST_CHUNK);
        stream->last_chunk_sent = true;
        return (long)sizeof LAST_CHUNK;
    }
    // One request per stream: after it the exchange finds the "connection" closed.
    return CLIENT_END;
}

// ---- the response ----

static void reset_stream(H2Stream *stream, uint32_t code)
{
    if (stream->closed)
        return;
    (void)nghttp2_submit_rst_stream(stream->session->ng, NGHTTP2_FLAG_NONE, stream->id, code);
}

static ssize_t data_source(nghttp2_session *ng, int32_t id, uint8_t *buf, size_t length, uint32_t *flags,
                           nghttp2_data_source *source, void *user)
{
    (void)ng;
    (void)id;
    (void)user;
    H2Stream *stream = (H2Stream *)source->ptr;
    bool eof = false;
    long n = h2_stream_response_data(stream, buf, length, &eof);
    if (n < 0)
        return NGHTTP2_ERR_DEFERRED;
    if (!eof)
        return n;
    H2TrailersOutcome trailers = h2_trailers_submit_response(stream);
    // A section over the header list limit cannot go whole, and a response cut short of it
    // would look whole: the stream is reset (INTERNAL_ERROR).
    if (trailers == TRAILERS_TOO_LARGE)
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (trailers == TRAILERS_SUBMITTED)
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    return n;
}

// HEADERS from the final head in response_head; a response with nothing more ends the stream
// with them.
static bool submit_head(H2Stream *stream, size_t head_length)
{
    char *head = stream->response_head;
    nghttp2_nv fields[H2_FIELDS_MAX];
    // "HTTP/1.1 200 ..."
    fields[0] = {(uint8_t *)":status", (uint8_t *)head + 9, 7, 3, NGHTTP2_NV_FLAG_NONE};
    size_t list_size = 0;
    size_t count = h2_fields_from_lines(head, head_length, FIELDS_OF_HEAD, fields, 1, &list_size);
    if (count > H2_FIELDS_MAX)
        return false;
    stream->response_submitted = true;
    nghttp2_data_provider provider;
    provider.source.ptr = stream;
    provider.read_callback = data_source;
    bool bodyless = stream->response_done && stream->out_start == stream->out_end;
    return nghttp2_submit_response(stream->session->ng, stream->id, fields, count,
                                   bodyless ? nullptr : &provider) == 0;
}

// Parses body bytes just placed at out_end, in place, without their chunk framing; the trailer
// section is kept aside. At least one call even with no byte: a message without a body ends on
// it. False for a broken body.
static bool take_response_body(H2Stream *stream, size_t length)
{
    char *at = stream->out + stream->out_end;
    size_t left = length;
    stream->response.unchunk_to = at;
    do {
        size_t used = 0;
        HttpEvent event = message_parser_feed(&stream->response, at, left, &used);
        // The section's bytes are not moved: they are still where they were parsed.
        if (stream->in_trailers && !h2_trailers_keep_response(stream, at, used))
            return false;
        at += used;
        left -= used;
        if (event == HTTP_LAST_CHUNK)
            stream->in_trailers = true;
        if (event == HTTP_REFUSED)
            return false;
        if (event == HTTP_MESSAGE_DONE) {
            stream->response_done = true;
            break;
        }
        if (event == HTTP_NEED_MORE)
            break;
    } while (left > 0);
    stream->out_end = (size_t)(stream->response.unchunk_to - stream->out);
    return true;
}

static void wake_data(H2Stream *stream)
{
    if (stream->deferred && stream->response_submitted) {
        stream->deferred = false;
        (void)nghttp2_session_resume_data(stream->session->ng, stream->id);
    }
}

// Head bytes; once the final head is whole, its fields go as HEADERS and what followed it in
// the buffer as the first body bytes. Interim answers are not passed on.
static long write_head(H2Stream *stream, const char *data, size_t length)
{
    size_t room = sizeof stream->response_head - stream->response_head_length;
    if (length > room)
        length = room;
    // The exchange rules hold a response head to less than the buffer.
    if (length == 0)
        return CLIENT_END;
    char *head = stream->response_head;
    size_t parse_at = stream->response_head_length;
    memcpy(head + parse_at, data, length);
    stream->response_head_length += length;
    for (;;) {
        size_t used = 0;
        HttpEvent event = message_parser_feed(&stream->response, head + parse_at,
                                              stream->response_head_length - parse_at, &used);
        parse_at += used;
        if (event == HTTP_NEED_MORE)
            return (long)length;
        if (event == HTTP_MESSAGE_DONE) {
            // The end of an interim answer: the final head begins after it.
            memmove(head, head + parse_at, stream->response_head_length - parse_at);
            stream->response_head_length -= parse_at;
            parse_at = 0;
            continue;
        }
        if (event != HTTP_HEAD_DONE)
            return CLIENT_END;
        if (message_parser_status(&stream->response) < 200)
            continue;
        if (stream->head_is_head) {
            message_parser_restart(&stream->response);
            stream->response_done = true;
        }
        size_t rest = stream->response_head_length - parse_at;
        memcpy(stream->out, head + parse_at, rest);
        stream->out_start = 0;
        stream->out_end = 0;
        if (!stream->response_done && !take_response_body(stream, rest))
            return CLIENT_END;
        return submit_head(stream, parse_at) ? (long)length : CLIENT_END;
    }
}

long h2_stream_write(H2Stream *stream, const char *data, size_t length)
{
    if (stream->closed)
        return CLIENT_END;
    long taken;
    if (!stream->response_submitted) {
        taken = write_head(stream, data, length);
    } else if (stream->response_done) {
        // Bytes after the response's end were not asked for.
        taken = (long)length;
    } else {
        if (stream->out_start > 0) {
            memmove(stream->out, stream->out + stream->out_start, stream->out_end - stream->out_start);
            stream->out_end -= stream->out_start;
            stream->out_start = 0;
        }
        size_t room = sizeof stream->out - stream->out_end;
        if (room == 0)
            return CLIENT_RETRY;
        if (length > room)
            length = room;
        memcpy(stream->out + stream->out_end, data, length);
        taken = take_response_body(stream, length) ? (long)length : CLIENT_END;
    }
    if (taken == CLIENT_END) {
        // A response that breaks on the way cannot be told apart from a whole one but by a reset.
        reset_stream(stream, NGHTTP2_INTERNAL_ERROR);
        return CLIENT_END;
    }
    wake_data(stream);
    return taken;
}

long h2_stream_response_data(H2Stream *stream, uint8_t *buf, size_t length, bool *eof)
{
    size_t waiting = stream->out_end - stream->out_start;
    if (waiting == 0 && !stream->response_done) {
        stream->deferred = true;
        return -1;
    }
    if (length > waiting)
        length = waiting;
    memcpy(buf, stream->out + stream->out_start, length);
    stream->out_start += length;
    *eof = stream->response_done && stream->out_start == stream->out_end;
    if (stream->out_start == stream->out_end)
        stream->out_start = stream->out_end = 0;
    // Room for the exchange to write more.
    if (length > 0 && stream->owner != nullptr)
        stream->session->hooks.stream_ready(stream->session->hooks.context, stream);
    return (long)length;
}

void h2_stream_exchange_over(H2Stream *stream)
{
    stream->owner = nullptr;
    if (stream->closed)
        return;
    if (stream->response_submitted && !stream->response_done && message_parser_finish(&stream->response))
        stream->response_done = true;
    if (stream->response_submitted && stream->response_done) {
        wake_data(stream);
        return;
    }
    reset_stream(stream, NGHTTP2_INTERNAL_ERROR);
}
