// The access log's line formats and their escaping, on a record of plain text fields.
#include "http/log_line.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "core/bounded_copy.h"
#include "http/head_lines.h"

void log_request_clear(LogRequest *record)
{
    // Only the counted and first bytes matter: the texts are NUL-terminated at their start.
    record->time_ms = 0;
    record->client_ip[0] = '\0';
    record->client_port = 0;
    record->method[0] = '\0';
    record->target[0] = '\0';
    record->protocol[0] = '\0';
    record->host[0] = '\0';
    record->referer[0] = '\0';
    record->user_agent[0] = '\0';
    record->request_id[0] = '\0';
    record->status = 0;
    record->bytes_received = 0;
    record->bytes_sent = 0;
    record->body_bytes_sent = 0;
    record->duration_ms = 0;
    record->connect_ms = -1;
    record->first_byte_ms = -1;
    record->route = -1;
    record->target_address[0] = '\0';
    record->tls_version = nullptr;
    record->tls_suite = nullptr;
    record->reason = nullptr;
}

// The next part of the request line up to a space (or the line's end), into out.
static const char *take_part(const char *p, const char *line_end, char *out, size_t size, bool last)
{
    const char *end = last ? line_end : (const char *)memchr(p, ' ', (size_t)(line_end - p));
    if (end == nullptr)
        end = line_end;
    copy_bounded(out, size, p, (size_t)(end - p));
    return end < line_end ? end + 1 : line_end;
}

void log_request_take_head(LogRequest *record, const char *head, size_t length)
{
    const char *line_end = (const char *)memmem(head, length, "\r\n", 2);
    if (line_end == nullptr)
        line_end = head + length;
    const char *p = take_part(head, line_end, record->method, sizeof record->method, false);
    p = take_part(p, line_end, record->target, sizeof record->target, false);
    (void)take_part(p, line_end, record->protocol, sizeof record->protocol, true);
    HeadCursor cursor;
    head_cursor_start(&cursor, head, length);
    HeadLine line;
    while (head_cursor_next(&cursor, &line)) {
        char *field = nullptr;
        size_t size = 0;
        if (header_name_is(&line, "Host")) {
            field = record->host;
            size = sizeof record->host;
        } else if (header_name_is(&line, "Referer")) {
            field = record->referer;
            size = sizeof record->referer;
        } else if (header_name_is(&line, "User-Agent")) {
            field = record->user_agent;
            size = sizeof record->user_agent;
        }
        // The first of repeated lines: the one that a tool reading the line expects.
        if (field != nullptr && field[0] == '\0')
            copy_bounded(field, size, line.value, line.value_length);
    }
}

size_t log_answer_body_length(const char *answer, size_t length)
{
    const char *blank = (const char *)memmem(answer, length, "\r\n\r\n", 4);
    return blank != nullptr ? length - (size_t)(blank + 4 - answer) : 0;
}

// ---- writing a line ----

struct LineWriter {
    char *out;
    size_t used;
};

// Room kept at the end for the line's close: the record's sizes make a line fit, this keeps a
// line whole and ended even if they did not.
constexpr size_t LINE_CLOSE_ROOM = 4;

static void put_bytes(LineWriter *w, const char *text, size_t length)
{
    size_t room = LOG_LINE_SIZE - LINE_CLOSE_ROOM - w->used;
    if (length > room)
        length = room;
    memcpy(w->out + w->used, text, length);
    w->used += length;
}

static void put_text(LineWriter *w, const char *text)
{
    put_bytes(w, text, strlen(text));
}

__attribute__((format(printf, 2, 3)))
static void put_format(LineWriter *w, const char *format, ...)
{
    char piece[128];
    va_list args;
    va_start(args, format);
    int written = vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    put_bytes(w, piece, printed_length(written, sizeof piece));
}

static const char HEX[] = "0123456789ABCDEF";

// A byte that needs an escape in either format: a control byte, DEL, a byte of 0x80 and above,
// the quote and the backslash.
static bool needs_escape(unsigned char c)
{
    return c < 0x20 || c >= 0x7f || c == '"' || c == '\\';
}

// The combined format's escape: \xHH, as the log tools expect.
static void put_escaped(LineWriter *w, const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        if (!needs_escape(*p)) {
            put_bytes(w, (const char *)p, 1);
            continue;
        }
        char escape[4] = {'\\', 'x', HEX[*p >> 4], HEX[*p & 15]};
        put_bytes(w, escape, sizeof escape);
    }
}

// A JSON string: the quote and the backslash escaped by a backslash, every other byte that needs
// an escape as \u00HH, so that the line is valid JSON (and UTF-8) whatever the bytes were.
static void put_json_string(LineWriter *w, const char *text)
{
    put_bytes(w, "\"", 1);
    for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
        if (!needs_escape(*p)) {
            put_bytes(w, (const char *)p, 1);
        } else if (*p == '"' || *p == '\\') {
            char escape[2] = {'\\', (char)*p};
            put_bytes(w, escape, sizeof escape);
        } else {
            char escape[6] = {'\\', 'u', '0', '0', HEX[*p >> 4], HEX[*p & 15]};
            put_bytes(w, escape, sizeof escape);
        }
    }
    put_bytes(w, "\"", 1);
}

// A JSON string, or null for an empty or absent text.
static void put_json_text_or_null(LineWriter *w, const char *text)
{
    if (text == nullptr || text[0] == '\0')
        put_text(w, "null");
    else
        put_json_string(w, text);
}

static void put_json_number_or_null(LineWriter *w, long long value)
{
    if (value < 0)
        put_text(w, "null");
    else
        put_format(w, "%lld", value);
}

static void broken_down_utc(long long time_ms, struct tm *out)
{
    time_t seconds = (time_t)(time_ms / 1000);
    gmtime_r(&seconds, out);
}

// A combined field in quotes, "-" when empty.
static void put_quoted(LineWriter *w, const char *text)
{
    put_bytes(w, "\"", 1);
    if (text[0] == '\0')
        put_bytes(w, "-", 1);
    else
        put_escaped(w, text);
    put_bytes(w, "\"", 1);
}

static void format_combined(LineWriter *w, const LogRequest *r)
{
    static const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm t;
    broken_down_utc(r->time_ms, &t);
    put_text(w, r->client_ip[0] != '\0' ? r->client_ip : "-");
    put_format(w, " - - [%02d/%s/%04d:%02d:%02d:%02d +0000] \"", t.tm_mday, MONTHS[t.tm_mon % 12], t.tm_year + 1900,
               t.tm_hour, t.tm_min, t.tm_sec);
    if (r->method[0] == '\0') {
        put_bytes(w, "-", 1);
    } else {
        put_escaped(w, r->method);
        put_bytes(w, " ", 1);
        put_escaped(w, r->target);
        if (r->protocol[0] != '\0') {
            put_bytes(w, " ", 1);
            put_escaped(w, r->protocol);
        }
    }
    put_format(w, "\" %03d %lld ", r->status, r->body_bytes_sent);
    put_quoted(w, r->referer);
    put_bytes(w, " ", 1);
    put_quoted(w, r->user_agent);
}

// A member of the object that may be null: a text (null when empty or absent) or, numeric, a
// number (null when negative).
struct JsonField {
    const char *name;
    bool numeric;
    const char *text;
    long long number;
};

static void put_fields(LineWriter *w, const JsonField *fields, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        put_format(w, ",\"%s\":", fields[i].name);
        if (fields[i].numeric)
            put_json_number_or_null(w, fields[i].number);
        else
            put_json_text_or_null(w, fields[i].text);
    }
}

static void format_json(LineWriter *w, const LogRequest *r)
{
    struct tm t;
    broken_down_utc(r->time_ms, &t);
    put_format(w, "{\"time\":\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\",\"client_ip\":", t.tm_year + 1900, t.tm_mon + 1,
               t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, (int)(r->time_ms % 1000));
    put_json_string(w, r->client_ip);
    put_format(w, ",\"client_port\":%d", r->client_port);
    const JsonField request[] = {
        {"method", false, r->method, 0},
        {"target", false, r->target, 0},
        {"protocol", false, r->protocol, 0},
        {"host", false, r->host, 0},
    };
    put_fields(w, request, sizeof request / sizeof request[0]);
    put_format(w, ",\"status\":%d,\"bytes_received\":%lld,\"bytes_sent\":%lld,\"duration_ms\":%lld", r->status,
               r->bytes_received, r->bytes_sent, r->duration_ms);
    const JsonField rest[] = {
        {"route", true, nullptr, r->route},
        {"target_address", false, r->target_address, 0},
        {"connect_ms", true, nullptr, r->connect_ms},
        {"first_byte_ms", true, nullptr, r->first_byte_ms},
        {"tls_version", false, r->tls_version, 0},
        {"tls_suite", false, r->tls_suite, 0},
        {"request_id", false, r->request_id, 0},
        {"reason", false, r->reason, 0},
        {"referer", false, r->referer, 0},
        {"user_agent", false, r->user_agent, 0},
    };
    put_fields(w, rest, sizeof rest / sizeof rest[0]);
    put_text(w, "}");
}

size_t log_line_format(const LogRequest *record, LogFormat format, char *out)
{
    LineWriter w = {out, 0};
    if (format == LOG_FORMAT_JSON)
        format_json(&w, record);
    else
        format_combined(&w, record);
    out[w.used++] = '\n';
    return w.used;
}
