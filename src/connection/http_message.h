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

void message_parser_init(MessageParser *parser, llhttp_type_t type);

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
