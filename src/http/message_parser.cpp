// llhttp behind the per-request exchange. The only lenient flag is the version of a request, so
// that HTTP/1.2 is served as the highest 1.x the proxy speaks: obs-fold, bare line feeds,
// control characters, conflicting or repeated Content-Length and a Transfer-Encoding that does
// not end in chunked are all refused by the parser itself. The callbacks only pause it, so the
// caller learns where each head and each message ends and forwards the bytes as they came.
#include "http/message_parser.h"

#include <string.h>

static int on_message_begin(llhttp_t *llhttp)
{
    ((MessageParser *)llhttp->data)->started = true;
    return 0;
}

static int on_body(llhttp_t *llhttp, const char *at, size_t length)
{
    MessageParser *parser = (MessageParser *)llhttp->data;
    if (parser->unchunk_to != nullptr) {
        memmove(parser->unchunk_to, at, length);
        parser->unchunk_to += length;
    }
    return 0;
}

static int on_chunk_header(llhttp_t *llhttp)
{
    MessageParser *parser = (MessageParser *)llhttp->data;
    // The size line of the last chunk has a size of 0; trailer fields, if any, follow it.
    if (!parser->stop_at_trailers || llhttp->content_length != 0)
        return 0;
    parser->pending = HTTP_LAST_CHUNK;
    return HPE_PAUSED;
}

static int on_headers_complete(llhttp_t *llhttp)
{
    ((MessageParser *)llhttp->data)->pending = HTTP_HEAD_DONE;
    return HPE_PAUSED;
}

static int on_message_complete(llhttp_t *llhttp)
{
    ((MessageParser *)llhttp->data)->pending = HTTP_MESSAGE_DONE;
    return HPE_PAUSED;
}

static const llhttp_settings_t *parser_settings(void)
{
    static const llhttp_settings_t settings = [] {
        llhttp_settings_t s;
        llhttp_settings_init(&s);
        s.on_message_begin = on_message_begin;
        s.on_headers_complete = on_headers_complete;
        s.on_body = on_body;
        s.on_chunk_header = on_chunk_header;
        s.on_message_complete = on_message_complete;
        return s;
    }();
    return &settings;
}

void message_parser_init(MessageParser *parser, MessageKind kind)
{
    llhttp_init(&parser->parser, kind == MESSAGE_REQUEST ? HTTP_REQUEST : HTTP_RESPONSE, parser_settings());
    parser->parser.data = parser;
    // The request line's version is checked again, digit by digit, where the head is examined.
    if (kind == MESSAGE_REQUEST)
        llhttp_set_lenient_version(&parser->parser, 1);
    parser->pending = HTTP_NEED_MORE;
    parser->started = false;
    parser->unchunk_to = nullptr;
    parser->stop_at_trailers = false;
}

void message_parser_restart(MessageParser *parser)
{
    llhttp_reset(&parser->parser);
    parser->pending = HTTP_NEED_MORE;
    parser->started = false;
}

HttpEvent message_parser_feed(MessageParser *parser, const char *data, size_t length, size_t *used)
{
    llhttp_errno_t result = llhttp_execute(&parser->parser, data, length);
    if (result == HPE_OK) {
        *used = length;
        return HTTP_NEED_MORE;
    }
    if (result != HPE_PAUSED) {
        *used = 0;
        return HTTP_REFUSED;
    }
    *used = (size_t)(llhttp_get_error_pos(&parser->parser) - data);
    llhttp_resume(&parser->parser);
    HttpEvent event = parser->pending;
    parser->pending = HTTP_NEED_MORE;
    if (event == HTTP_MESSAGE_DONE)
        parser->started = false;
    return event;
}

bool message_parser_finish(MessageParser *parser)
{
    if (!message_parser_needs_close(parser))
        return false;
    llhttp_errno_t result = llhttp_finish(&parser->parser);
    return result == HPE_OK || result == HPE_PAUSED;
}

bool message_parser_needs_close(const MessageParser *parser)
{
    return llhttp_message_needs_eof(&parser->parser) != 0;
}

bool message_parser_method_unknown(const MessageParser *parser)
{
    return llhttp_get_errno(&parser->parser) == HPE_INVALID_METHOD;
}

bool message_parser_keeps_alive(const MessageParser *parser)
{
    return llhttp_should_keep_alive(&parser->parser) != 0;
}

int message_parser_http_major(MessageParser *parser)
{
    return llhttp_get_http_major(&parser->parser);
}

int message_parser_http_minor(MessageParser *parser)
{
    return llhttp_get_http_minor(&parser->parser);
}

MethodClass message_parser_method(MessageParser *parser)
{
    uint8_t method = llhttp_get_method(&parser->parser);
    if (method == HTTP_HEAD)
        return METHOD_HEAD;
    return method == HTTP_CONNECT ? METHOD_CONNECT : METHOD_OTHER;
}

bool message_parser_idempotent(MessageParser *parser)
{
    uint8_t method = llhttp_get_method(&parser->parser);
    return method == HTTP_GET || method == HTTP_HEAD || method == HTTP_OPTIONS || method == HTTP_TRACE ||
           method == HTTP_PUT || method == HTTP_DELETE;
}

bool message_parser_upgrade(MessageParser *parser)
{
    return llhttp_get_upgrade(&parser->parser) != 0;
}

int message_parser_status(MessageParser *parser)
{
    return llhttp_get_status_code(&parser->parser);
}

bool message_parser_chunked(const MessageParser *parser)
{
    return (parser->parser.flags & F_CHUNKED) != 0;
}
