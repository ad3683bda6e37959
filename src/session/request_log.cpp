// The facts of one request for the access log, and its line's way into the log's buffers.
#include "session/request_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/bounded_copy.h"
#include "core/socket_io.h"
#include "transport/access_log.h"

void request_log_reset(RequestLog *log)
{
    log->begun = false;
    log->start_ms = 0;
    log->head_ms = 0;
    log->sent_ms = 0;
    log->answered_ms = 0;
    log->bytes_in = 0;
    log->bytes_out = 0;
    log->head_bytes_out = 0;
    log->route = nullptr;
    log->target_index = -1;
    log->reason[0] = '\0';
    log_request_clear(&log->record);
}

void request_log_started(RequestLog *log)
{
    if (log->start_ms == 0)
        log->start_ms = monotonic_ms();
}

void request_log_head(RequestLog *log, const char *head, size_t length)
{
    if (log->begun)
        return;
    request_log_started(log);
    log->begun = true;
    log->head_ms = monotonic_ms();
    log_request_take_head(&log->record, head, length);
}

void request_log_response_head(RequestLog *log, int status, size_t length)
{
    log->record.status = status;
    log->head_bytes_out += (long long)length;
}

void request_log_route(RequestLog *log, const Route *route)
{
    log->route = route;
}

void request_log_sent(RequestLog *log, const Route *route, int32_t target_index)
{
    log->sent_ms = monotonic_ms();
    log->route = route;
    log->target_index = target_index;
}

void request_log_answered(RequestLog *log)
{
    if (log->answered_ms == 0)
        log->answered_ms = monotonic_ms();
}

void request_log_answer(RequestLog *log, const char *answer, size_t length)
{
    // Every fixed answer begins "HTTP/1.1 NNN ".
    constexpr size_t STATUS_AT = 9;
    if (!log->begun)
        request_log_head(log, "", 0);
    if (length > STATUS_AT)
        log->record.status = atoi(answer + STATUS_AT);
    size_t body = log_answer_body_length(answer, length);
    log->bytes_out += (long long)length;
    log->head_bytes_out += (long long)(length - body);
    // The body is one line that says why; its line end is not part of it.
    const char *reason = answer + length - body;
    size_t reason_length = strcspn(reason, "\r\n");
    copy_bounded(log->reason, sizeof log->reason, reason, reason_length < body ? reason_length : body);
}

static long long wall_clock_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static long long since(long long from_ms, long long to_ms)
{
    return from_ms != 0 && to_ms >= from_ms ? to_ms - from_ms : -1;
}

// The route's index and its target's address, when the request went to one.
static void fill_backend(LogRequest *r, const RequestLog *log, const Settings *settings)
{
    const Route *route = log->route;
    if (route == nullptr || route < settings->routes || route >= settings->routes + settings->route_count)
        return;
    r->route = (int32_t)(route - settings->routes);
    if (log->target_index < 0 || log->target_index >= route->target_count)
        return;
    const Target *target = &route->targets[log->target_index];
    bool v6 = strchr(target->ip, ':') != nullptr;
    snprintf(r->target_address, sizeof r->target_address, v6 ? "[%s]:%d" : "%s:%d", target->ip, target->port);
}

// Formats the line into the thread's room for it (too large for a connection thread's stack) and
// puts it into the thread's buffer.
static void emit(RequestLog *log, const Settings *settings, const ClientStream *stream,
                                           const ClientAddress *client)
{
    LogRequest *r = &log->record;
    long long now = monotonic_ms();
    r->time_ms = wall_clock_ms();
    copy_bounded(r->client_ip, sizeof r->client_ip, client->text, strlen(client->text));
    r->client_port = net_address_port(&client->source);
    r->bytes_received = log->bytes_in;
    r->bytes_sent = log->bytes_out;
    r->body_bytes_sent = log->bytes_out > log->head_bytes_out ? log->bytes_out - log->head_bytes_out : 0;
    r->duration_ms = since(log->start_ms, now);
    r->connect_ms = since(log->head_ms, log->sent_ms);
    r->first_byte_ms = since(log->head_ms, log->answered_ms);
    fill_backend(r, log, settings);
    if (stream->is_tls) {
        r->tls_version = mbedtls_ssl_get_version(&stream->ssl);
        r->tls_suite = mbedtls_ssl_get_ciphersuite(&stream->ssl);
    }
    if (log->reason[0] != '\0')
        r->reason = log->reason;
    else if (r->status == 0)
        r->reason = "closed before an answer";
    char *line = access_log_line_room();
    if (line == nullptr) {
        access_log_count_drop();
        return;
    }
    size_t length = log_line_format(r, (LogFormat)settings->access_log_format, line);
    access_log_put(line, length);
}

void request_log_end(RequestLog *log, const Settings *settings, const ClientStream *stream,
                     const ClientAddress *client)
{
    if (log->begun && settings->access_log)
        emit(log, settings, stream, client);
    request_log_reset(log);
}
