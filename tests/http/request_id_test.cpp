// Request ids: which client values are kept, what replaces the others, and the forwarded head's
// one X-Request-Id line.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include "http/request_id.h"

namespace {

bool is_new_id(const std::string &id)
{
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string chosen(const std::string &id_lines)
{
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\n" + id_lines + "\r\n";
    char out[REQUEST_ID_SIZE];
    request_id_choose(head.data(), head.size(), out);
    return out;
}

TEST(RequestId, AClientsTokenIsKeptAnythingElseReplaced)
{
    const std::string longest(REQUEST_ID_MAX, 'a');
    struct Case {
        std::string lines;
        std::string kept;        // empty: a new id
    };
    const Case cases[] = {
        {"X-Request-Id: abc-123_DEF.~!#$%&'*+^`|\r\n", "abc-123_DEF.~!#$%&'*+^`|"},
        {"x-request-id:  padded \r\n", "padded"},
        {"X-Request-Id: " + longest + "\r\n", longest},
        {"X-Request-Id: " + longest + "b\r\n", ""},
        {"X-Request-Id: two words\r\n", ""},
        {"X-Request-Id: a/b\r\n", ""},
        {"X-Request-Id: \"quoted\"\r\n", ""},
        {"X-Request-Id: caf\xc3\xa9\r\n", ""},
        {"X-Request-Id:\r\n", ""},
        {"", ""},
        // The first line decides: a forged first one is not saved by a valid second.
        {"X-Request-Id: bad id\r\nX-Request-Id: good\r\n", ""},
        {"X-Request-Ident: other\r\n", ""},
    };
    for (const Case &c : cases) {
        std::string id = chosen(c.lines);
        if (c.kept.empty())
            EXPECT_TRUE(is_new_id(id)) << c.lines << " -> " << id;
        else
            EXPECT_EQ(id, c.kept) << c.lines;
    }
}

TEST(RequestId, NewIdsDiffer)
{
    std::set<std::string> ids;
    for (int i = 0; i < 1000; i++)
        ids.insert(chosen(""));
    EXPECT_EQ(ids.size(), 1000u);
}

TEST(RequestId, TheForwardedHeadCarriesOneLine)
{
    struct Case {
        std::string head;
        std::string want;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET / HTTP/1.1\r\nHost: h\r\nX-Request-Id: ID\r\n\r\n"},
        {"GET / HTTP/1.1\r\nX-Request-Id: old\r\nHost: h\r\nx-request-id: again\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: h\r\nX-Request-Id: ID\r\n\r\n"},
        // A name that only begins like it stays.
        {"GET / HTTP/1.1\r\nX-Request-Ids: other\r\n\r\n", "GET / HTTP/1.1\r\nX-Request-Ids: other\r\nX-Request-Id: ID\r\n\r\n"},
    };
    for (const Case &c : cases) {
        char out[256];
        memcpy(out, c.head.data(), c.head.size());
        size_t length = request_id_apply(out, c.head.size(), sizeof out, "ID");
        EXPECT_EQ(std::string(out, length), c.want) << c.head;
    }
    // No room for the line: 0, which the caller treats as a head that does not fit.
    std::string head = "GET / HTTP/1.1\r\n\r\n";
    char small[24];
    memcpy(small, head.data(), head.size());
    EXPECT_EQ(request_id_apply(small, head.size(), sizeof small, "ID"), 0u);
}

}  // namespace
