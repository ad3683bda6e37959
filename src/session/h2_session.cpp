// The server side of one HTTP/2 connection: libnghttp2 frames, decodes and keeps the stream
// states; its callbacks hand each stream's request to its record and the limits that keep a
// connection's cost bounded are set here.
#include "session/h2_session.h"

#include <stdlib.h>
#include <string.h>

#include <nghttp2/nghttp2.h>

#include "core/socket_io.h"

// The stream window the proxy announces: what a stream's request buffer holds.
static_assert(H2_REQUEST_BODY_SIZE == 65535, "the announced window is the buffer");
// The connection window: every open stream's buffer may fill.
constexpr int32_t CONNECTION_WINDOW_PER_STREAM = 65535;
// WINDOW_UPDATE frames that DATA sent earlier has earned, at most.
constexpr int32_t WINDOW_CREDIT_MAX = 1 << 20;

static H2Session *session_of(void *user)
{
    return (H2Session *)user;
}

static H2Stream *stream_of(nghttp2_session *ng, int32_t id)
{
    return (H2Stream *)nghttp2_session_get_stream_user_data(ng, id);
}

// Frames that make the server answer or do work without a request behind them: more than the
// limit in a second ends the connection.
static bool control_frame(const nghttp2_frame *frame)
{
    switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
    case NGHTTP2_PING:
    case NGHTTP2_WINDOW_UPDATE:
    case NGHTTP2_PRIORITY:
        return true;
    case NGHTTP2_DATA:
        // Empty DATA frames that do not end the stream carry nothing but work.
        return frame->hd.length == 0 && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0;
    default:
        return false;
    }
}

static bool count_control(H2Session *session, const nghttp2_frame *frame)
{
    // A WINDOW_UPDATE that answers DATA the proxy sent is what a reading client does.
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && session->window_credit > 0) {
        session->window_credit--;
        return true;
    }
    long long now = monotonic_ms();
    if (now - session->control_second_ms >= 1000) {
        session->control_second_ms = now;
        session->control_count = 0;
    }
    return ++session->control_count <= session->limits.max_control_per_second;
}

// Inside a callback the library must not be told to end the session: ending it there leaves its
// reader in a state some of its own paths assert against, which would abort the process. The
// callback fails the read instead, and the GOAWAY is queued once the read has returned.
static int fail_calm(H2Session *session)
{
    session->calm_due = true;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

static int on_begin_headers(nghttp2_session *ng, const nghttp2_frame *frame, void *user)
{
    H2Session *session = session_of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
    H2Stream *stream = (H2Stream *)malloc(sizeof *stream);
    if (stream == nullptr)
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    h2_stream_init(stream, session, frame->hd.stream_id);
    stream->next = session->streams;
    if (session->streams != nullptr)
        session->streams->prev = stream;
    session->streams = stream;
    session->open_streams++;
    atomic_add_i64(&g.h2_streams_active, 1);
    atomic_add_i64(&g.h2_streams_total, 1);
    (void)nghttp2_session_set_stream_user_data(ng, frame->hd.stream_id, stream);
    return 0;
}

static int on_header(nghttp2_session *ng, const nghttp2_frame *frame, const uint8_t *name, size_t name_length,
                     const uint8_t *value, size_t value_length, uint8_t flags, void *user)
{
    (void)flags;
    (void)user;
    H2Stream *stream = stream_of(ng, frame->hd.stream_id);
    if (stream == nullptr)
        return 0;
    // The library resets the stream (INTERNAL_ERROR) and passes over the rest of its block.
    bool taken = frame->headers.cat == NGHTTP2_HCAT_REQUEST
                     ? h2_stream_take_field(stream, name, name_length, value, value_length)
                     : h2_trailers_take_request_field(stream, name, name_length, value, value_length);
    return taken ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

static void request_head_end(H2Session *session, H2Stream *stream, bool end_stream)
{
    stream->head_ended = true;
    if (stream->id > session->last_head_id)
        session->last_head_id = stream->id;
    if (!h2_stream_head_end(stream, end_stream)) {
        (void)nghttp2_submit_rst_stream(session->ng, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    if (stream->too_large)
        return;
    if (!session->hooks.stream_open(session->hooks.context, stream))
        (void)nghttp2_submit_rst_stream(session->ng, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
}

// A header block is open from its HEADERS frame to the frame that ends it; no other frame may
// come between, so any other frame means it is over (passed over by the library, say).
static int on_begin_frame(nghttp2_session *ng, const nghttp2_frame_hd *hd, void *user)
{
    (void)ng;
    H2Session *session = session_of(user);
    if (hd->type == NGHTTP2_HEADERS && !session->block_open) {
        session->block_open = true;
        session->block_stream = hd->stream_id;
        session->blocks_begun++;
    } else if (hd->type != NGHTTP2_CONTINUATION) {
        session->block_open = false;
    }
    return 0;
}

static int on_frame_recv(nghttp2_session *ng, const nghttp2_frame *frame, void *user)
{
    H2Session *session = session_of(user);
    if (frame->hd.type == NGHTTP2_HEADERS)
        session->block_open = false;
    if (control_frame(frame) && !count_control(session, frame))
        return fail_calm(session);
    bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
        return 0;
    H2Stream *stream = stream_of(ng, frame->hd.stream_id);
    if (stream == nullptr)
        return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        request_head_end(session, stream, end_stream);
        return 0;
    }
    if (end_stream) {
        h2_stream_request_end(stream);
        if (stream->owner != nullptr)
            session->hooks.stream_ready(session->hooks.context, stream);
    }
    return 0;
}

static int on_data_chunk(nghttp2_session *ng, uint8_t flags, int32_t id, const uint8_t *data, size_t length, void *user)
{
    (void)flags;
    H2Session *session = session_of(user);
    H2Stream *stream = stream_of(ng, id);
    // A stream already answered (431) or refused takes no body: the window opens again at once.
    if (stream == nullptr || stream->owner == nullptr) {
        (void)nghttp2_session_consume(ng, id, length);
        return 0;
    }
    if (!h2_stream_take_body(stream, data, length)) {
        (void)nghttp2_session_consume(ng, id, length);
        (void)nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_FLOW_CONTROL_ERROR);
        return 0;
    }
    session->hooks.stream_ready(session->hooks.context, stream);
    return 0;
}

static void stream_free(H2Session *session, H2Stream *stream)
{
    if (stream->prev != nullptr)
        stream->prev->next = stream->next;
    else
        session->streams = stream->next;
    if (stream->next != nullptr)
        stream->next->prev = stream->prev;
    session->open_streams--;
    atomic_add_i64(&g.h2_streams_active, -1);
    h2_trailers_free(stream);
    free(stream);
}

static int on_stream_close(nghttp2_session *ng, int32_t id, uint32_t error_code, void *user)
{
    (void)error_code;
    H2Session *session = session_of(user);
    H2Stream *stream = stream_of(ng, id);
    if (stream == nullptr)
        return 0;
    (void)nghttp2_session_set_stream_user_data(ng, id, nullptr);
    // A stream reset in the middle of its block: the library passes over the rest.
    if (session->block_open && session->block_stream == id)
        session->block_open = false;
    stream->closed = true;
    if (stream->owner != nullptr)
        session->hooks.stream_closed(session->hooks.context, stream);
    stream_free(session, stream);
    return 0;
}

// Each DATA frame sent earns the client a WINDOW_UPDATE for its stream and one for the connection.
static int on_frame_send(nghttp2_session *ng, const nghttp2_frame *frame, void *user)
{
    (void)ng;
    H2Session *session = session_of(user);
    if (frame->hd.type == NGHTTP2_DATA && session->window_credit < WINDOW_CREDIT_MAX)
        session->window_credit += 2;
    return 0;
}

static nghttp2_session_callbacks *make_callbacks(void)
{
    nghttp2_session_callbacks *callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0)
        return nullptr;
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    return callbacks;
}

static nghttp2_option *make_options(const Http2Settings *limits)
{
    nghttp2_option *option = nullptr;
    if (nghttp2_option_new(&option) != 0)
        return nullptr;
    // The window opens as the exchange takes the bytes, so no stream buffers more than its own.
    nghttp2_option_set_no_auto_window_update(option, 1);
    uint64_t resets = (uint64_t)limits->max_resets_per_second;
    nghttp2_option_set_stream_reset_rate_limit(option, resets, resets);
    nghttp2_option_set_max_continuations(option, (size_t)limits->max_continuations);
    nghttp2_option_set_max_deflate_dynamic_table_size(option, (size_t)limits->hpack_table_size);
    return option;
}

static bool submit_settings(H2Session *session)
{
    const Http2Settings *limits = &session->limits;
    const nghttp2_settings_entry entries[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, (uint32_t)limits->max_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (uint32_t)H2_REQUEST_BODY_SIZE},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, (uint32_t)limits->max_header_list},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, (uint32_t)limits->hpack_table_size},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    if (nghttp2_submit_settings(session->ng, NGHTTP2_FLAG_NONE, entries, sizeof entries / sizeof entries[0]) != 0)
        return false;
    int32_t window = CONNECTION_WINDOW_PER_STREAM * limits->max_streams;
    return nghttp2_session_set_local_window_size(session->ng, NGHTTP2_FLAG_NONE, 0, window) == 0;
}

bool h2_session_start(H2Session *session, const Http2Settings *limits, const H2Hooks *hooks)
{
    // No stream, no count and no flag yet.
    memset(session, 0, sizeof *session);
    session->hooks = *hooks;
    session->limits = *limits;
    session->control_second_ms = monotonic_ms();
    nghttp2_session_callbacks *callbacks = make_callbacks();
    nghttp2_option *option = make_options(limits);
    bool made = callbacks != nullptr && option != nullptr &&
                nghttp2_session_server_new2(&session->ng, callbacks, session, option) == 0;
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(option);
    if (!made)
        return false;
    if (!submit_settings(session)) {
        h2_session_end(session);
        return false;
    }
    return true;
}

void h2_session_end(H2Session *session)
{
    if (session->ng != nullptr) {
        nghttp2_session_del(session->ng);
        session->ng = nullptr;
    }
    while (session->streams != nullptr)
        stream_free(session, session->streams);
}

bool h2_session_receive(H2Session *session, const uint8_t *data, size_t length)
{
    if (session->failed)
        return false;
    ssize_t taken = nghttp2_session_mem_recv(session->ng, data, length);
    if (taken < 0) {
        // A connection error: the library has queued its GOAWAY for a protocol error; a flood
        // it ends by itself gets the GOAWAY that says why.
        if (taken == NGHTTP2_ERR_FLOODED || taken == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS || session->calm_due)
            (void)nghttp2_session_terminate_session(session->ng, NGHTTP2_ENHANCE_YOUR_CALM);
        session->failed = true;
        return false;
    }
    return !session->failed;
}

size_t h2_session_output(H2Session *session, const uint8_t **data)
{
    ssize_t length = nghttp2_session_mem_send(session->ng, data);
    if (length < 0) {
        session->failed = true;
        return 0;
    }
    return (size_t)length;
}

bool h2_session_over(const H2Session *session)
{
    nghttp2_session *ng = session->ng;
    if (nghttp2_session_want_write(ng))
        return false;
    if (session->failed || !nghttp2_session_want_read(ng))
        return true;
    return session->goaway_sent && session->open_streams == 0;
}

void h2_session_go_away(H2Session *session)
{
    if (session->goaway_sent)
        return;
    session->goaway_sent = true;
    // The streams whose head has not ended were not taken: the client may send them again on
    // another connection, and the connection does not wait for them.
    for (H2Stream *stream = session->streams; stream != nullptr; stream = stream->next)
        if (!stream->head_ended)
            (void)nghttp2_submit_rst_stream(session->ng, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
    (void)nghttp2_submit_goaway(session->ng, NGHTTP2_FLAG_NONE, session->last_head_id, NGHTTP2_NO_ERROR, nullptr, 0);
}
