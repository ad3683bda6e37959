// Tests of json_tokenize: token layout, parent links, capacity, escapes and byte rules.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "config/json_tokenizer.h"

namespace {

// A pattern no filled token can carry: every field reads 0x5a5a5a5a.
constexpr unsigned char GUARD_BYTE = 0x5a;

struct Tok {
    int32_t type, start, end, size, parent;
};

bool same(const JsonToken &a, const Tok &b)
{
    return a.type == b.type && a.start == b.start && a.end == b.end && a.size == b.size && a.parent == b.parent;
}

std::string describe(const JsonToken &t)
{
    return "{type " + std::to_string(t.type) + ", start " + std::to_string(t.start) + ", end " +
           std::to_string(t.end) + ", size " + std::to_string(t.size) + ", parent " + std::to_string(t.parent) + "}";
}

bool is_guard(const JsonToken &t)
{
    const unsigned char *bytes = (const unsigned char *)&t;
    for (size_t i = 0; i < sizeof t; i++) {
        if (bytes[i] != GUARD_BYTE)
            return false;
    }
    return true;
}

// Tokenizes the whole of text (embedded NULs included) into capacity slots of a guarded array.
struct Result {
    int32_t count;
    std::vector<JsonToken> tokens;
};

Result tokenize(const std::string &text, uint32_t capacity = 64, uint32_t length = UINT32_MAX)
{
    Result r;
    r.tokens.resize(capacity + 8);
    memset(r.tokens.data(), GUARD_BYTE, r.tokens.size() * sizeof(JsonToken));
    uint32_t n = length == UINT32_MAX ? (uint32_t)text.size() : length;
    r.count = json_tokenize(text.data(), n, r.tokens.data(), capacity);
    // Whatever the outcome, nothing past the capacity may be touched.
    for (size_t i = capacity; i < r.tokens.size(); i++)
        EXPECT_TRUE(is_guard(r.tokens[i])) << "slot " << i << " beyond capacity written";
    return r;
}

void expect_tokens(const std::string &text, const std::vector<Tok> &want)
{
    Result r = tokenize(text);
    ASSERT_EQ(r.count, (int32_t)want.size()) << text;
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_TRUE(same(r.tokens[i], want[i])) << text << ": token " << i << " is " << describe(r.tokens[i]);
    for (size_t i = want.size(); i < r.tokens.size(); i++)
        EXPECT_TRUE(is_guard(r.tokens[i])) << text << ": unfilled slot " << i << " written";
}

std::string token_text(const std::string &text, const JsonToken &t)
{
    return text.substr((size_t)t.start, (size_t)(t.end - t.start));
}

constexpr int32_t O = JSON_OBJECT, A = JSON_ARRAY, S = JSON_STRING, P = JSON_PRIMITIVE;

TEST(JsonTokenizer, NestedDocumentGivesNineTokensWithRangesSizesAndParents)
{
    expect_tokens("{\"a\":[1,2],\"b\":{\"c\":\"d\"}}", {
        {O, 0, 25, 2, -1},
        {S, 2, 3, 1, 0},
        {A, 5, 10, 2, 1},
        {P, 6, 7, 0, 2},
        {P, 8, 9, 0, 2},
        {S, 12, 13, 1, 0},
        {O, 15, 24, 1, 5},
        {S, 17, 18, 1, 6},
        {S, 21, 22, 0, 7},
    });
}

TEST(JsonTokenizer, LinksFollowColonsAndCommas)
{
    struct Case {
        const char *text;
        std::vector<Tok> want;
    };
    const Case cases[] = {
        // A comma after a container value climbs from the key back to the object.
        {"{\"a\":{\"b\":1},\"c\":2}",
         {{O, 0, 19, 2, -1}, {S, 2, 3, 1, 0}, {O, 5, 12, 1, 1}, {S, 7, 8, 1, 2}, {P, 10, 11, 0, 3},
          {S, 14, 15, 1, 0}, {P, 17, 18, 0, 5}}},
        // Array elements, containers included, all point to their array.
        {"[[1],{},\"x\"]", {{A, 0, 12, 3, -1}, {A, 1, 4, 1, 0}, {P, 2, 3, 0, 1}, {O, 5, 7, 0, 0}, {S, 9, 10, 0, 0}}},
        // Without a colon the value attaches to the object itself.
        {"{\"a\" \"b\"}", {{O, 0, 9, 2, -1}, {S, 2, 3, 0, 0}, {S, 6, 7, 0, 0}}},
        // Without a comma the second key attaches to the first one.
        {"{\"a\":1 \"b\":2}",
         {{O, 0, 13, 1, -1}, {S, 2, 3, 2, 0}, {P, 5, 6, 0, 1}, {S, 8, 9, 1, 1}, {P, 11, 12, 0, 3}}},
        {"a:b", {{P, 0, 1, 1, -1}, {P, 2, 3, 0, 0}}},
        // Brackets and quotes inside a run of printable bytes are part of the primitive.
        {"a{b", {{P, 0, 3, 0, -1}}},
        {"x\"y[z", {{P, 0, 5, 0, -1}}},
        // A primitive ends at each terminator, which the main loop then handles.
        {"[true\tfalse\nnull\r-1 2]",
         {{A, 0, 22, 5, -1}, {P, 1, 5, 0, 0}, {P, 6, 11, 0, 0}, {P, 12, 16, 0, 0}, {P, 17, 19, 0, 0},
          {P, 20, 21, 0, 0}}},
        // Values after the root are further top-level tokens.
        {"{\"a\":1} x", {{O, 0, 7, 1, -1}, {S, 2, 3, 1, 0}, {P, 5, 6, 0, 1}, {P, 8, 9, 0, -1}}},
        {"{} {}", {{O, 0, 2, 0, -1}, {O, 3, 5, 0, -1}}},
        // A colon after the closed root makes it the current parent, so the next closer is accepted
        // by the walk's top-level rule and changes nothing.
        {"{}:}", {{O, 0, 2, 0, -1}}},
        {"[]", {{A, 0, 2, 0, -1}}},
        {"\"lone\"", {{S, 1, 5, 0, -1}}},
        {"word", {{P, 0, 4, 0, -1}}},
        {"\"\"", {{S, 1, 1, 0, -1}}},
        // A colon before any token leaves the top level as the parent.
        {":x", {{P, 1, 2, 0, -1}}},
    };
    for (const Case &c : cases)
        expect_tokens(c.text, c.want);
}

TEST(JsonTokenizer, TextWithoutTokensGivesZero)
{
    for (const char *text : {"", " ", "\t\r\n ", ",,", "::", " , : ,"}) {
        Result r = tokenize(text);
        EXPECT_EQ(r.count, 0) << '"' << text << '"';
        EXPECT_TRUE(is_guard(r.tokens[0])) << '"' << text << '"';
    }
}

TEST(JsonTokenizer, MalformedStructureFails)
{
    const char *cases[] = {
        "{\"a\":1]",    // wrong closer
        "[1}",          // wrong closer for an array
        "{\"a\":[1}",   // inner array still open when the object closes
        "{\"a\":1",     // never closed
        "[[]",          // inner closed, outer not
        "{\"a\":\"bc",  // unterminated string
        "\"",           // lone quotation mark
        "}",            // closer with nothing filled
        "]",
        "{}}",          // closer right after the closed root
        "{}]",
        "{\"a\":1} x }", // walk ends at a top-level primitive
        "{}:]",         // top-level token of the other kind
    };
    for (const char *text : cases)
        EXPECT_EQ(tokenize(text).count, -1) << text;
}

TEST(JsonTokenizer, EscapesAreValidatedAndKeptRaw)
{
    struct Case {
        std::string body;  // between the quotation marks
        bool ok;
    };
    const Case cases[] = {
        {"\\\"", true}, {"\\/", true}, {"\\\\", true}, {"\\b", true}, {"\\f", true}, {"\\n", true},
        {"\\r", true}, {"\\t", true}, {"\\u00e9", true}, {"\\uABCD", true}, {"\\uabcd09", true},
        {"x\\\\\\\"y", true},
        {"\\u12", false}, {"\\u123", false}, {"\\u123g", false}, {"\\u12G4", false}, {"\\U0041", false},
        {"\\x41", false},
        {"\\a", false}, {"\\'", false}, {"\\0", false}, {"\\ ", false},
    };
    for (const Case &c : cases) {
        std::string text = "[\"" + c.body + "\"]";
        Result r = tokenize(text);
        if (!c.ok) {
            EXPECT_EQ(r.count, -1) << text;
            continue;
        }
        ASSERT_EQ(r.count, 2) << text;
        EXPECT_EQ(r.tokens[1].type, JSON_STRING) << text;
        EXPECT_EQ(token_text(text, r.tokens[1]), c.body) << text;
    }
}

TEST(JsonTokenizer, EscapeCutByTheEndOfTheTextFails)
{
    struct Case {
        std::string text;
        uint32_t length;
    };
    const Case cases[] = {
        {"\"ab\\", 4},        // backslash is the last byte
        {"\"ab\\\"", 4},      // length stops right after the backslash
        {"\"\\u00e9\"", 5},   // fewer than four digits before the end
        {std::string("\"\\u0\0e9\"", 8), 8},  // a NUL among the digits ends the text
        {std::string("\"a\\\0\"", 5), 5},     // a NUL right after the backslash
    };
    for (const Case &c : cases)
        EXPECT_EQ(tokenize(c.text, 64, c.length).count, -1) << c.text;
}

TEST(JsonTokenizer, BytesInsideStringsAreTakenAsTheyAre)
{
    // Control bytes, DEL and UTF-8 all belong to a string; only a quote or backslash is special.
    const std::string bodies[] = {"a\tb", "a\nb", "\r", "\x01\x1f", "\x7f", "caf\xc3\xa9", "\xff\x80", "{[:,]}"};
    for (const std::string &body : bodies) {
        std::string text = "{\"k\":\"" + body + "\"}";
        Result r = tokenize(text);
        ASSERT_EQ(r.count, 3) << body;
        EXPECT_EQ(token_text(text, r.tokens[2]), body);
        EXPECT_EQ(r.tokens[2].parent, 1);
    }
}

TEST(JsonTokenizer, BytesOutsideStringsMustBePrintableOrWhiteSpace)
{
    struct Case {
        std::string text;
        int32_t want;
    };
    const Case cases[] = {
        {"\x0b", -1}, {"\x0c", -1}, {"\x7f", -1}, {"\x80", -1}, {"\xff", -1}, {"\x01", -1},
        {"{\"a\":1\x0b}", -1},    // VT is not white space
        {"{\"a\":\x0c" "1}", -1},  // nor is FF
        {"[ab\x7f]", -1},         // DEL inside a primitive
        {"[caf\xc3\xa9]", -1},    // UTF-8 outside a string
        {"[\x80]", -1},
        {"[ ~ ]", 2},             // 0x7E is the last printable byte
        {"[\t\n\r ]", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tokenize(c.text).count, c.want) << c.text;
}

TEST(JsonTokenizer, NulByteEndsTheScan)
{
    struct Case {
        std::string text;
        int32_t want;
        int32_t last_end;  // end of the last token
    };
    const Case cases[] = {
        {std::string("{}\0}}\x80", 6), 1, 2},           // what follows the NUL is never looked at
        {std::string("abc\0def", 7), 1, 3},             // a NUL ends a primitive without failure
        {std::string("[1,2\0]", 6), -1, 0},             // and leaves the array open
        {std::string("\"ab\0cd\"", 7), -1, 0},          // inside a string it is the text's end
    };
    for (const Case &c : cases) {
        Result r = tokenize(c.text);
        ASSERT_EQ(r.count, c.want) << c.text;
        if (c.want > 0) {
            EXPECT_EQ(r.tokens[c.want - 1].end, c.last_end);
        }
    }
}

TEST(JsonTokenizer, LengthBoundsTheScan)
{
    struct Case {
        std::string text;
        uint32_t length;
        int32_t want;
        int32_t last_end;
    };
    const Case cases[] = {
        {"{} {}", 2, 1, 2},
        {"{} }", 3, 1, 2},            // the stray closer lies past the length
        {"abcdef", 3, 1, 3},          // a primitive ends at the length
        {"\"abc\"", 4, -1, 0},        // the closing quote lies past the length
        {"[1]", 2, -1, 0},
        {"{}", 0, 0, 0},
    };
    for (const Case &c : cases) {
        Result r = tokenize(c.text, 64, c.length);
        ASSERT_EQ(r.count, c.want) << c.text << " / " << c.length;
        if (c.want > 0) {
            EXPECT_EQ(r.tokens[c.want - 1].end, c.last_end);
        }
    }
}

// An array of n - 1 one-byte primitives: n tokens.
std::string array_of_tokens(int n)
{
    std::string text = "[";
    for (int i = 1; i < n; i++)
        text += i == 1 ? "1" : ",1";
    return text + "]";
}

TEST(JsonTokenizer, CapacityIsAHardLimit)
{
    struct Case {
        std::string text;
        uint32_t capacity;
        int32_t want;
    };
    const Case cases[] = {
        {array_of_tokens(JSON_MAX_TOKENS), JSON_MAX_TOKENS, (int32_t)JSON_MAX_TOKENS},
        {array_of_tokens(JSON_MAX_TOKENS + 1), JSON_MAX_TOKENS, -1},
        {array_of_tokens(JSON_MAX_TOKENS + 1) + " x", JSON_MAX_TOKENS + 1, -1},  // the one after, a primitive, overflows
        {"{\"a\":\"b\"}", 3, 3},
        {"{\"a\":\"b\"}", 2, -1},                           // a string is the one that overflows
        {"[1,2]", 2, -1},                                    // a primitive is the one that overflows
        {"[[]]", 1, -1},                                     // a container is the one that overflows
        {"{}", 0, -1},
        {"  ", 0, 0},
    };
    for (const Case &c : cases) {
        Result r = tokenize(c.text, c.capacity);
        EXPECT_EQ(r.count, c.want) << c.text.substr(0, 40) << " / " << c.capacity;
    }
    // A full array keeps its last element's range exactly.
    const int32_t full = (int32_t)JSON_MAX_TOKENS;
    std::string text = array_of_tokens(JSON_MAX_TOKENS);
    Result r = tokenize(text, JSON_MAX_TOKENS);
    ASSERT_EQ(r.count, full);
    EXPECT_TRUE(same(r.tokens[0], {A, 0, (int32_t)text.size(), full - 1, -1}));
    EXPECT_TRUE(same(r.tokens[full - 1], {P, (int32_t)text.size() - 2, (int32_t)text.size() - 1, 0, 0}));
}

}  // namespace
