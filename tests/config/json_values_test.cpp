// Tests of the JSON value readers: integers from raw token texts, bounded copies, member lookup.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "config/json_tokenizer.h"
#include "config/json_values.h"

namespace {

constexpr char GUARD = '\x5a';

JsonToken token_over(int32_t start, int32_t end)
{
    return JsonToken{JSON_PRIMITIVE, start, end, 0, -1};
}

TEST(JsonReadInt, ReadsUpToFifteenBytesAsADecimalAndKeepsTheLow32Bits)
{
    struct Case {
        std::string text;
        int32_t want;
    };
    const Case cases[] = {
        {"8080", 8080}, {"80.9", 80}, {"abc", 0}, {"true", 0}, {"", 0}, {"-5", -5}, {"+7", 7}, {"0", 0},
        {"12a3", 12}, {"0x10", 0}, {"1e3", 1},
        {" \t\n\v\f\r42", 42},  // all six white-space bytes are skipped
        {" - 5", 0}, {"--5", 0}, {"+-5", 0}, {"-+5", 0}, {"\b5", 0},
        {"2147483647", INT32_MAX}, {"2147483648", INT32_MIN}, {"-2147483648", INT32_MIN},
        {"4294967296", 0}, {"4294967303", 7}, {"-4294967295", 1},
        {"12345678901", -539222987},            // 12345678901 - 3 * 2^32
        {"999999999999999", -1530494977},       // 15 nines, the largest readable value
        {"1234567890123456789", -2045911175},   // only 123456789012345 is read
        {"-1234567890123456789", -1942892530},  // -12345678901234: the sign is one of the 15
        {"               7", 0},                // 15 spaces: the digit is the 16th byte
        {"             -7", -7},
        {"000000000000000123", 0},
    };
    for (const Case &c : cases) {
        JsonToken token = token_over(0, (int32_t)c.text.size());
        EXPECT_EQ(json_read_int(c.text.c_str(), &token), c.want) << '"' << c.text << '"';
    }
    // Only the token's own range is read.
    const std::string text = "99123456";
    JsonToken middle = token_over(2, 5);
    EXPECT_EQ(json_read_int(text.c_str(), &middle), 123);
}

TEST(JsonCopyText, CopiesTheRawRangeCutToCapacity)
{
    const std::string text = "xx\"abcdef\"";
    JsonToken token = {JSON_STRING, 3, 9, 0, -1};
    struct Case {
        size_t capacity;
        std::string want;
    };
    const Case cases[] = {{1, ""}, {2, "a"}, {6, "abcde"}, {7, "abcdef"}, {20, "abcdef"}};
    for (const Case &c : cases) {
        char buffer[32];
        memset(buffer, GUARD, sizeof buffer);
        json_copy_text(text.c_str(), &token, buffer, c.capacity);
        EXPECT_EQ(std::string(buffer), c.want) << c.capacity;
        for (size_t i = c.want.size() + 1; i < sizeof buffer; i++)
            EXPECT_EQ(buffer[i], GUARD) << "capacity " << c.capacity << ", byte " << i;
    }
}

TEST(JsonFindKey, FindsOnlyDirectStringMembersAndNeverReadsPastCount)
{
    const std::string text = "{\"a\":1,\"b\":{\"a\":2,\"c\":3},a:4,\"c\"}";
    JsonToken tokens[16];
    int32_t count = json_tokenize(text.c_str(), (uint32_t)text.size(), tokens, 16);
    ASSERT_EQ(count, 12);
    struct Case {
        int32_t object;
        const char *key;
        int32_t want;
    };
    const Case cases[] = {
        {0, "a", 2},    // the root's "a", not the nested one
        {0, "b", 4},
        {4, "a", 6},    // the nested object's own member
        {4, "c", 8},
        {4, "b", -1},
        {0, "c", -1},   // the root's "c" is the last token
        {0, "", -1},
        {0, "ab", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(json_find_key(text.c_str(), tokens, count, c.object, c.key), c.want) << c.object << "/" << c.key;
    // With count cut to 6, the match at 5 has no value and the member behind the count is not seen.
    EXPECT_EQ(json_find_key(text.c_str(), tokens, 6, 4, "a"), -1);
    EXPECT_EQ(json_find_key(text.c_str(), tokens, 6, 4, "c"), -1);
}

}  // namespace
