// HTTP/1.1 head lines turned into HTTP/2 fields: HTTP/2 wants lowercase names and carries no field
// that names the connection (RFC 9113 section 8.2.2).
#include "session/h2_fields.h"

#include "http/head_lines.h"

// Fields that name the connection, not the message: HTTP/2 carries none of them.
static const char *const CONNECTION_FIELDS[] = {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                                "upgrade", "te"};
// What every field costs beside its name and value, as the header list size counts it.
constexpr size_t FIELD_OVERHEAD = 32;

static bool left_out(const HeadLine *line, H2FieldsOf of)
{
    for (const char *field : CONNECTION_FIELDS)
        if (header_name_is(line, field))
            return true;
    // No trailer frames the message.
    return of == FIELDS_OF_TRAILERS && header_name_is(line, "content-length");
}

size_t h2_fields_from_lines(char *text, size_t length, H2FieldsOf of, nghttp2_nv *fields, size_t at,
                            size_t *list_size)
{
    size_t count = at;
    *list_size = 0;
    HeadCursor cursor;
    HeadLine line;
    head_cursor_start(&cursor, text, length);
    while (head_cursor_next(&cursor, &line)) {
        if (left_out(&line, of))
            continue;
        if (count == H2_FIELDS_MAX)
            return H2_FIELDS_MAX + 1;
        char *name = (char *)line.name;
        for (size_t i = 0; i < line.name_length; i++)
            if (name[i] >= 'A' && name[i] <= 'Z')
                name[i] = (char)(name[i] - 'A' + 'a');
        fields[count++] = {(uint8_t *)name, (uint8_t *)line.value, line.name_length, line.value_length,
                           NGHTTP2_NV_FLAG_NONE};
        *list_size += line.name_length + line.value_length + FIELD_OVERHEAD;
    }
    return count;
}
