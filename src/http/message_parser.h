// The HTTP/1.x message parser of the per-request mode: llhttp in its strict form, fed the bytes
// of one direction of a connection as they arrive, stopping at the end of each head and message.
#pragma once

#include <stddef.h>

#include <llhttp.h>

enum HttpEvent {
    HTTP_NEED_MORE,      // every byte given was taken; the message goes on
    HTTP_HEAD_DONE,      // the bytes taken end with the blank line of a head
    HTTP_MESSAGE_DONE,   // the bytes taken end a message
    HTTP_LAST_CHUNK,     // with stop_at_trailers: the bytes taken end the last chunk's size line
    HTTP_REFUSED,        // the bytes break the message syntax or framing
};

struct MessageParser {
    llhttp_t parser;
    HttpEvent pending;   // set by the callbacks for the pause they ask for
    bool started;        // a byte of the current message has been taken
    // Set: the body's data is moved here, at or before where it was parsed, without its chunk
    // framing and trailers, and the pointer moves past it. Null: bodies are left where they are.
    char *unchunk_to;
    // Set: the parser also stops where the trailer section of a chunked body begins.
    bool stop_at_trailers;
};

enum MessageKind { MESSAGE_REQUEST, MESSAGE_RESPONSE };

// What the proxy tells apart among request methods.
enum MethodClass {
    METHOD_HEAD,         // no response body follows, whatever the head announces
    METHOD_CONNECT,      // a tunnel request, which a reverse proxy refuses
    METHOD_OTHER,
};

void message_parser_init(MessageParser *parser, MessageKind kind);

// Starts over with the next message; for a response whose body the request ruled out (HEAD).
void message_parser_restart(MessageParser *parser);

// Takes bytes of data up to the next event and puts their number into *used.
HttpEvent message_parser_feed(MessageParser *parser, const char *data, size_t length, size_t *used);

// The peer has closed: true when that ends the current message (a body delimited by the close).
bool message_parser_finish(MessageParser *parser);

// Whether the current message's body runs until the peer closes; valid from its head's end.
bool message_parser_needs_close(const MessageParser *parser);

// After HTTP_REFUSED: whether the parser stopped at a method it does not know.
bool message_parser_method_unknown(const MessageParser *parser);

// Whether the sender allows another message after the current one; valid from its head's end.
bool message_parser_keeps_alive(const MessageParser *parser);

// The facts of the current message's head, valid from its head's end. The callers learn them
// here only, so that llhttp stays behind this wrapper. (llhttp's getters take a pointer they
// could write through, hence no const.)
int message_parser_http_major(MessageParser *parser);
int message_parser_http_minor(MessageParser *parser);
MethodClass message_parser_method(MessageParser *parser);
// GET, HEAD, OPTIONS, TRACE, PUT and DELETE: a request that may be sent again after a failure.
bool message_parser_idempotent(MessageParser *parser);
bool message_parser_upgrade(MessageParser *parser);
int message_parser_status(MessageParser *parser);
bool message_parser_chunked(const MessageParser *parser);
