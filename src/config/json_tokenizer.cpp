// JSON tokenizer: delimits objects, arrays, strings and primitives and links each token to its
// parent. Grammar between tokens is not checked; the configuration reader walks the result.
#include "config/json_tokenizer.h"

// Where the one pass stands: the byte it looks at, the next free token slot, and the token that
// new tokens become children of (-1 at top level).
struct JsonScanner {
    uint32_t offset;
    uint32_t next_slot;
    int32_t current_parent;
};

static bool is_hex_digit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static bool at_text_end(const char *text, uint32_t length, uint32_t offset)
{
    return offset >= length || text[offset] == '\0';
}

// Takes the next free slot for a token of type whose text spans [start, end) (end -1 while a
// container is open) and links it to the current parent, which gains one child. False when the
// array is full.
static bool add_token(JsonScanner *scan, JsonToken *tokens, uint32_t capacity, int32_t type, uint32_t start,
                      int32_t end)
{
    if (scan->next_slot >= capacity)
        return false;
    JsonToken *token = &tokens[scan->next_slot++];
    token->type = type;
    token->start = (int32_t)start;
    token->end = end;
    token->size = 0;
    token->parent = scan->current_parent;
    if (scan->current_parent != -1)
        tokens[scan->current_parent].size++;
    return true;
}

static bool open_container(JsonScanner *scan, JsonToken *tokens, uint32_t capacity, int32_t type)
{
    if (!add_token(scan, tokens, capacity, type, scan->offset, -1))
        return false;
    scan->current_parent = (int32_t)scan->next_slot - 1;
    return true;
}

// Walks up from the newest token to the innermost open container and closes it.
static bool close_container(JsonScanner *scan, JsonToken *tokens, int32_t type)
{
    if (scan->next_slot == 0)
        return false;
    int32_t index = (int32_t)scan->next_slot - 1;
    for (;;) {
        JsonToken *token = &tokens[index];
        if (token->end == -1) {
            if (token->type != type)
                return false;
            token->end = (int32_t)scan->offset + 1;
            scan->current_parent = token->parent;
            return true;
        }
        if (token->parent == -1)
            return token->type == type && scan->current_parent != -1;
        index = token->parent;
    }
}

// Validates the escape whose backslash is at offset; returns the number of bytes it spans, or 0.
static uint32_t escape_length(const char *text, uint32_t length, uint32_t offset)
{
    if (at_text_end(text, length, offset + 1))
        return 0;
    switch (text[offset + 1]) {
    case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        return 2;
    case 'u':
        for (uint32_t i = 2; i < 6; i++) {
            if (at_text_end(text, length, offset + i) || !is_hex_digit((unsigned char)text[offset + i]))
                return 0;
        }
        return 6;
    default:
        return 0;
    }
}

// The opening quotation mark is at scan->offset; on success offset is at the closing one.
static bool scan_string(JsonScanner *scan, const char *text, uint32_t length, JsonToken *tokens, uint32_t capacity)
{
    uint32_t open = scan->offset;
    uint32_t pos = open + 1;
    while (!at_text_end(text, length, pos)) {
        char c = text[pos];
        if (c == '"') {
            if (!add_token(scan, tokens, capacity, JSON_STRING, open + 1, (int32_t)pos))
                return false;
            scan->offset = pos;
            return true;
        }
        if (c == '\\') {
            uint32_t span = escape_length(text, length, pos);
            if (span == 0)
                return false;
            pos += span;
            continue;
        }
        pos++;
    }
    return false;
}

static bool ends_primitive(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ':' || c == ']' || c == '}';
}

// On success offset is at the last byte of the primitive, so the main loop sees the terminator.
static bool scan_primitive(JsonScanner *scan, const char *text, uint32_t length, JsonToken *tokens, uint32_t capacity)
{
    uint32_t first = scan->offset;
    uint32_t pos = first;
    while (!at_text_end(text, length, pos) && !ends_primitive(text[pos])) {
        unsigned char c = (unsigned char)text[pos];
        if (c < 0x20 || c > 0x7e)
            return false;
        pos++;
    }
    if (!add_token(scan, tokens, capacity, JSON_PRIMITIVE, first, (int32_t)pos))
        return false;
    scan->offset = pos - 1;
    return true;
}

// A comma after a member's value moves the current parent from the key back to its object.
static void step_up_from_key(JsonScanner *scan, const JsonToken *tokens)
{
    if (scan->current_parent == -1)
        return;
    const JsonToken *parent = &tokens[scan->current_parent];
    if (parent->type != JSON_OBJECT && parent->type != JSON_ARRAY)
        scan->current_parent = parent->parent;
}

int32_t json_tokenize(const char *text, uint32_t length, JsonToken *tokens, uint32_t capacity)
{
    JsonScanner scan = {0, 0, -1};
    for (; !at_text_end(text, length, scan.offset); scan.offset++) {
        bool ok = true;
        switch (text[scan.offset]) {
        case '{': ok = open_container(&scan, tokens, capacity, JSON_OBJECT); break;
        case '[': ok = open_container(&scan, tokens, capacity, JSON_ARRAY); break;
        case '}': ok = close_container(&scan, tokens, JSON_OBJECT); break;
        case ']': ok = close_container(&scan, tokens, JSON_ARRAY); break;
        case '"': ok = scan_string(&scan, text, length, tokens, capacity); break;
        case '\t': case '\n': case '\r': case ' ': break;
        case ':': scan.current_parent = (int32_t)scan.next_slot - 1; break;
        case ',': step_up_from_key(&scan, tokens); break;
        default: ok = scan_primitive(&scan, text, length, tokens, capacity); break;
        }
        if (!ok)
            return -1;
    }
    for (uint32_t i = 0; i < scan.next_slot; i++) {
        if (tokens[i].end == -1)
            return -1;
    }
    return (int32_t)scan.next_slot;
}
