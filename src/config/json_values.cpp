// Values of a tokenized JSON text: members found by key, raw texts and integers.
#include "config/json_values.h"

#include <string.h>

#include "core/bounded_copy.h"

// Text between a token's start and end is read as raw bytes, with escapes left undecoded.
// json_find_key gives the index of a value token, which a caller then passes to json_copy_text or
// to one of the readers. json_read_int is lenient and gives a number for whatever text it gets,
// while json_read_whole refuses anything but digits. json_read_ranged joins the lookup to that
// strict reader.
constexpr size_t INT_TEXT_SIZE = 16;
// The most digits a whole number may have: any 10-digit value fits 64 bits.
constexpr int32_t WHOLE_DIGITS_MAX = 10;

int32_t json_find_key(const char *text, const JsonToken *tokens, int32_t count, int32_t object_index, const char *key)
{
    size_t key_length = strlen(key);
    for (int32_t i = object_index + 1; i < count; i++) {
        const JsonToken *token = &tokens[i];
        if (token->parent != object_index || token->type != JSON_STRING)
            continue;
        if ((size_t)(token->end - token->start) != key_length || memcmp(text + token->start, key, key_length) != 0)
            continue;
        // When a key is repeated the first match wins; its value is taken to be the token right
        // after it.
        return i + 1 < count ? i + 1 : -1;
    }
    return -1;
}

void json_copy_text(const char *text, const JsonToken *token, char *buffer, size_t capacity)
{
    copy_bounded(buffer, capacity, text + token->start, (size_t)(token->end - token->start));
}

int32_t json_read_int(const char *text, const JsonToken *token)
{
    char digits[INT_TEXT_SIZE];
    json_copy_text(text, token, digits, sizeof digits);
    const char *p = digits;
    // Text after the digits is ignored and a text without digits gives 0: "80x" reads as 80, "abc"
    // as 0.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    // At most 15 digits: the value always fits 64 bits, and the result keeps its low 32 bits.
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        value = value * 10 + (uint64_t)(*p - '0');
    // Unsigned negation cannot overflow: "-5" becomes 2^64 - 5, whose low 32 bits read as -5.
    if (negative)
        value = 0 - value;
    return (int32_t)(uint32_t)value;
}

bool json_read_whole(const char *text, const JsonToken *token, int32_t *out)
{
    int32_t length = token->end - token->start;
    if (token->type != JSON_PRIMITIVE || length < 1 || length > WHOLE_DIGITS_MAX)
        return false;
    int64_t number = 0;
    for (int32_t i = token->start; i < token->end; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        number = number * 10 + (text[i] - '0');
    }
    // Ten digits can still be too many: 2147483647 passes, 2147483648 is refused and *out keeps
    // its value.
    if (number > INT32_MAX)
        return false;
    *out = (int32_t)number;
    return true;
}

bool json_read_ranged(const char *text, const JsonToken *tokens, int32_t count, int32_t object, const char *key,
                      int32_t low, int32_t high, int32_t *out)
{
    int32_t value = json_find_key(text, tokens, count, object, key);
    if (value == -1)
        return true;
    int32_t number = 0;
    if (!json_read_whole(text, &tokens[value], &number) || number < low || number > high)
        return false;
    *out = number;
    return true;
}

bool json_read_flag(const char *text, const JsonToken *token, int32_t *flag)
{
    size_t length = (size_t)(token->end - token->start);
    const char *value = text + token->start;
    if (token->type != JSON_PRIMITIVE)
        return false;
    if (length == 4 && memcmp(value, "true", 4) == 0)
        *flag = 1;
    else if (length == 5 && memcmp(value, "false", 5) == 0)
        *flag = 0;
    else
        return false;
    return true;
}
