// Copies into fixed text buffers and the lengths of formatted writes: cuts at the capacity,
// never a byte past it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "core/bounded_copy.h"

namespace {

constexpr char GUARD = '\x5a';

TEST(BoundedCopy, CutsAtCapacityLessOneAndTerminates)
{
    const struct {
        const char *text;
        size_t length;
        size_t capacity;
        const char *want;
    } cases[] = {
        {"abcdef", 6, 16, "abcdef"}, {"abcdef", 6, 7, "abcdef"}, {"abcdef", 6, 6, "abcde"},
        {"abcdef", 6, 1, ""},        {"abcdef", 3, 16, "abc"},   {"abcdef", 0, 4, ""},
    };
    for (const auto &c : cases) {
        std::string area(c.capacity + 8, GUARD);
        copy_bounded(&area[0], c.capacity, c.text, c.length);
        EXPECT_STREQ(area.c_str(), c.want) << c.text << " " << c.length << "/" << c.capacity;
        EXPECT_EQ(area.find_first_not_of(GUARD, c.capacity), std::string::npos) << "written past capacity";
    }
}

TEST(PrintedLength, IsWhatTheBufferHolds)
{
    const struct {
        const char *text;
        size_t capacity;
    } cases[] = {{"hello", 16}, {"hello", 6}, {"hello", 5}, {"hello", 1}, {"", 4}};
    for (const auto &c : cases) {
        char buffer[16];
        int result = snprintf(buffer, c.capacity, "%s", c.text);
        EXPECT_EQ(printed_length(result, c.capacity), strlen(buffer)) << c.text << "/" << c.capacity;
    }
    EXPECT_EQ(printed_length(5, 0), 0u);
    EXPECT_EQ(printed_length(-1, 16), 0u);
}

// Read out in pieces of every size, the text comes whole and in order, and no piece writes past
// the room it was given.
TEST(CopyPart, PiecesOfAnySizeRebuildTheTextExactly)
{
    const std::string text = "0123456789abcdefghij";
    for (size_t capacity = 1; capacity <= text.size() + 2; capacity++) {
        size_t sent = 0;
        std::string rebuilt;
        for (int pieces = 0; pieces <= (int)text.size(); pieces++) {
            std::string area(capacity + 8, GUARD);
            size_t part = copy_part(&area[0], capacity, text.data(), text.size(), &sent);
            if (part == 0)
                break;
            EXPECT_LE(part, capacity);
            EXPECT_EQ(area.find_first_not_of(GUARD, capacity), std::string::npos) << "written past capacity";
            rebuilt.append(area, 0, part);
        }
        EXPECT_EQ(rebuilt, text) << "capacity " << capacity;
        EXPECT_EQ(sent, text.size());
    }
}

}  // namespace
