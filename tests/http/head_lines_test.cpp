// The header-line walk and the hop-by-hop copy of heads: which lines a Connection line takes
// along, wherever it stands and however many there are.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "http/head_lines.h"

namespace {

std::string copied(const std::string &head, bool is_request)
{
    HopRewrite rewrite = {false, nullptr, false, 0, false};
    static char out[8192];
    size_t length = head_copy_end_to_end(head.data(), head.size(), is_request, &rewrite, out, sizeof out);
    return std::string(out, length);
}

TEST(HeadLines, ConnectionTakesTheLinesItNamesWhereverItStands)
{
    std::string many_connection_lines;
    for (int i = 0; i < 12; i++)
        many_connection_lines += "Connection: X-N" + std::to_string(i) + "\r\n";
    struct Case {
        const char *what;
        std::string head;
        std::string kept;
    };
    const Case cases[] = {
        {"named before", "HTTP/1.1 200 OK\r\nConnection: x-a\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-B: 2\r\n"},
        {"named after", "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\nconnection: keep-alive, X-B\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\n"},
        {"two lines, each naming one", "HTTP/1.1 200 OK\r\nConnection: X-A\r\nX-A: 1\r\nX-C: 3\r\nConnection: x-c\r\n\r\n",
         "HTTP/1.1 200 OK\r\n"},
        // Past the lines found in the first pass the whole head is searched again.
        {"more Connection lines than are kept", "HTTP/1.1 200 OK\r\nX-N11: 1\r\nX-N0: 2\r\nX-Z: 3\r\n" +
         many_connection_lines + "\r\n", "HTTP/1.1 200 OK\r\nX-Z: 3\r\n"},
        {"framing stays whatever is named", "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 2\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
        {"no Connection line", "HTTP/1.1 204 No Content\r\nX-Connection: 1\r\nKeep-Alive: 5\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nX-Connection: 1\r\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(copied(c.head, false), c.kept) << c.what;
}

TEST(HeadLines, TheCursorEndsEachLineAtItsFirstLineEnd)
{
    // A value holding a '\r' that no '\n' follows is not a line end; what comes after is one line.
    const std::string head = "HTTP/1.1 200 OK\r\nX-A: a\rb\r\nX-B:  two words \t\r\n\r\n";
    HeadCursor cursor;
    head_cursor_start(&cursor, head.data(), head.size());
    HeadLine line;
    ASSERT_TRUE(head_cursor_next(&cursor, &line));
    EXPECT_EQ(std::string(line.name, line.name_length), "X-A");
    EXPECT_EQ(std::string(line.value, line.value_length), "a\rb");
    ASSERT_TRUE(head_cursor_next(&cursor, &line));
    EXPECT_EQ(std::string(line.value, line.value_length), "two words");
    EXPECT_EQ(std::string(line.start, line.length), "X-B:  two words \t\r\n");
    EXPECT_FALSE(head_cursor_next(&cursor, &line));
}

}  // namespace
