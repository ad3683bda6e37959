// Choosing a request's id and putting it into its forwarded head.
#include "http/request_id.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <time.h>

#include "core/bounded_copy.h"
#include "http/head_lines.h"

static const char REQUEST_ID_NAME[] = "X-Request-Id";

// A token character (RFC 9110): visible, and no delimiter.
static bool is_token_char(unsigned char c)
{
    return c > 0x20 && c < 0x7f && strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

bool request_id_valid(const char *value, size_t length)
{
    if (length == 0 || length > REQUEST_ID_MAX)
        return false;
    for (size_t i = 0; i < length; i++)
        if (!is_token_char((unsigned char)value[i]))
            return false;
    return true;
}

// 128 random bits in hex. The kernel's generator does not fail once booted; should it, the clock
// and a counter still make ids that differ.
static void new_id(char *out)
{
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != (ssize_t)sizeof bytes) {
        static thread_local unsigned long long counter;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long parts[2] = {(unsigned long long)now.tv_sec * 1000000000ULL + (unsigned long long)now.tv_nsec,
                                       ++counter ^ (unsigned long long)(size_t)&counter};
        memcpy(bytes, parts, sizeof bytes);
    }
    static const char HEX[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof bytes; i++) {
        out[2 * i] = HEX[bytes[i] >> 4];
        out[2 * i + 1] = HEX[bytes[i] & 15];
    }
    out[2 * sizeof bytes] = '\0';
}

void request_id_choose(const char *head, size_t length, char *out)
{
    HeadCursor cursor;
    head_cursor_start(&cursor, head, length);
    HeadLine line;
    while (head_cursor_next(&cursor, &line)) {
        if (!header_name_is(&line, REQUEST_ID_NAME))
            continue;
        if (request_id_valid(line.value, line.value_length)) {
            copy_bounded(out, REQUEST_ID_SIZE, line.value, line.value_length);
            return;
        }
        break;
    }
    new_id(out);
}

size_t request_id_apply(char *out, size_t length, size_t capacity, const char *id)
{
    if (length < 4 || memcmp(out + length - 4, "\r\n\r\n", 4) != 0)
        return 0;
    // Every X-Request-Id line the head has goes; the lines end in "\r\n" after the first.
    const char *first_end = (const char *)memmem(out, length, "\r\n", 2);
    size_t at = first_end != nullptr ? (size_t)(first_end - out) + 2 : length;
    size_t kept = at;
    while (at < length - 2) {
        const char *eol = (const char *)memmem(out + at, length - at, "\r\n", 2);
        size_t line_length = (size_t)(eol - (out + at)) + 2;
        size_t name_length = sizeof REQUEST_ID_NAME - 1;
        bool is_id = line_length > name_length && out[at + name_length] == ':' &&
                     strncasecmp(out + at, REQUEST_ID_NAME, name_length) == 0;
        if (!is_id) {
            memmove(out + kept, out + at, line_length);
            kept += line_length;
        }
        at += line_length;
    }
    int written = snprintf(out + kept, capacity - kept, "%s: %s\r\n\r\n", REQUEST_ID_NAME, id);
    if (written < 0 || (size_t)written >= capacity - kept)
        return 0;
    return kept + (size_t)written;
}
