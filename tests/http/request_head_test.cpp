// Request head reader over a socketpair-backed plain stream, head parsing and the Host lookup.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/request_head.h"
#include "support/net.h"
#include "transport/request_head_read.h"

namespace {

using namespace std::string_literals;

// A plain ClientStream over one end of a socketpair; the test writes into the other end.
// SOCK_SEQPACKET keeps each send a read of its own, so the read boundaries are exactly the
// chunks a case lists.
struct StreamPair {
    // -1 stands for no socket; a failed socketpair leaves both ends so, and the later sends then
    // fail their assertions.
    int proxy_end = -1;
    int peer_end = -1;
    ClientStream stream;

    explicit StreamPair(int type)
    {
        int ends[2];
        if (socketpair(AF_UNIX, type, 0, ends) == 0) {
            proxy_end = ends[0];
            peer_end = ends[1];
        }
        // A reader that waited for more than the case sends would end with a short count
        // instead of hanging the test.
        set_socket_timeout(proxy_end, 2000);
        memset(&stream, 0, sizeof stream);
        stream.is_tls = 0;
        stream.fd = proxy_end;
    }
    ~StreamPair()
    {
        close(proxy_end);
        if (peer_end != -1)
            close(peer_end);
    }
    // Returns void because ASSERT_EQ needs it; a failed send ends only this helper, and the
    // calling test goes on. MSG_NOSIGNAL turns a send to a closed end into that failure instead of
    // a SIGPIPE.
    void send_chunks(const std::vector<std::string> &chunks)
    {
        for (const std::string &chunk : chunks)
            ASSERT_EQ(send(peer_end, chunk.data(), chunk.size(), MSG_NOSIGNAL), (ssize_t)chunk.size());
    }
    // Bytes already sent stay readable, and the reader then sees the end of the stream. The -1
    // stops the destructor from closing the same number twice, when it may already belong to
    // another file.
    void hang_up()
    {
        close(peer_end);
        peer_end = -1;
    }
};

std::vector<std::string> one_byte_each(const std::string &text)
{
    std::vector<std::string> chunks;
    for (char c : text)
        chunks.push_back(std::string(1, c));
    return chunks;
}

struct ReadCase {
    const char *name;
    std::vector<std::string> chunks;
    bool complete;
    size_t head_end;   // when complete
    // Everything read so far, so it includes body bytes that came in the same read as the blank
    // line.
    size_t received;   // when complete
};

// Test names and failure messages show the case's name rather than its bytes.
void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

class HeadRead : public ::testing::TestWithParam<ReadCase> {};

// Each case sends its chunks and then a further chunk that must stay unread when the head is
// complete, and closes: a head that is not complete by then ends with the stream.
TEST_P(HeadRead, StopsAtTheFirstBlankLine)
{
    const ReadCase &c = GetParam();
    StreamPair pair(SOCK_SEQPACKET);
    pair.send_chunks(c.chunks);
    pair.send_chunks({"LATER"});
    pair.hang_up();

    static RequestHead head;
    // Anything but zeros, so the NUL checked after the last byte must have been written by the
    // reader.
    memset(&head, 'z', sizeof head);
    ASSERT_EQ(request_head_read(&pair.stream, &head), c.complete);
    if (!c.complete)
        return;
    EXPECT_EQ(head.head_end, c.head_end);
    EXPECT_EQ(head.received, c.received);
    EXPECT_EQ(head.buf[head.received], '\0');
    std::string all;
    for (const std::string &chunk : c.chunks)
        all += chunk;
    EXPECT_EQ(std::string(head.buf, head.received), all.substr(0, c.received));
    char rest[16];
    // "LATER" is one packet of 5 bytes, so 5 means it is still whole; had the reader taken it, the
    // closed peer would give 0.
    EXPECT_EQ(recv(pair.proxy_end, rest, sizeof rest, 0), 5) << "the reader went past the head";
}

const std::string SIMPLE = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// "GET / HTTP/1.1" is 14 bytes, so head_end is 14 and received 18 however those 18 bytes are cut
// up. Bytes sharing the last read are counted as well: 15 + 4 + 4 = 23 with "BODY". A NUL ahead of
// the blank line hides it, even when the blank line arrives in a later read, while a NUL after it
// changes nothing. Lone line feeds are ordinary head bytes, so 17 bytes come before the blank line
// in that case.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadRead,
    ::testing::Values(
        ReadCase{"OneByteAtATime", one_byte_each(SIMPLE), true, SIMPLE.size() - 4, SIMPLE.size()},
        ReadCase{"SplitAfterFirstCr", {"GET / HTTP/1.1\r", "\n\r\n"}, true, 14, 18},
        ReadCase{"SplitInTheMiddle", {"GET / HTTP/1.1\r\n", "\r\n"}, true, 14, 18},
        ReadCase{"SplitBeforeLastLf", {"GET / HTTP/1.1\r\n\r", "\n"}, true, 14, 18},
        ReadCase{"BlankLineSpreadOverFourReads", {"GET / HTTP/1.1", "\r", "\n", "\r", "\n"}, true, 14, 18},
        ReadCase{"BodyInTheSameRead", {"POST / HTTP/1.1\r\n\r\nBODY"}, true, 15, 23},
        ReadCase{"NulByteAfterTheHead", {"GET / HTTP/1.1\r\n\r\n\0tail"s}, true, 14, 23},
        ReadCase{"LoneLineFeedsAreNoBlankLine", {"GET / HTTP/1.1\n\n", "x\r\n\r\n"}, true, 17, 21},
        ReadCase{"StreamEndsBeforeBlankLine", {"GET / HTTP/1.1\r\nHost: a\r\n"}, false, 0, 0},
        ReadCase{"NothingSent", {}, false, 0, 0},
        ReadCase{"NulByteHidesTheBlankLine", {"GET /\0 HTTP/1.1\r\n\r\n"s}, false, 0, 0},
        ReadCase{"NulInAnEarlierRead", {"GET / HTTP/1.1\0"s, "\r\n\r\n"}, false, 0, 0}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// Sizes at the 16383-byte limit, sent over a stream socket that stays open: a reader that wanted
// more than the limit would wait into the socket's time-out and report fewer bytes.
TEST(HeadReadLimit, BufferFullWithoutBlankLineEndsTheHead)
{
    StreamPair pair(SOCK_STREAM);
    // Sent in full before any read, so the socket's buffer must take all 20000 bytes or this call
    // would block.
    pair.send_chunks({std::string(20000, 'a')});
    static RequestHead head;
    EXPECT_FALSE(request_head_read(&pair.stream, &head));
    // The reader stops at its limit and leaves the other 3617 bytes in the socket.
    EXPECT_EQ(head.received, 16383u);
}

TEST(HeadReadLimit, HeadOfExactly16383BytesIsAccepted)
{
    std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
    // 24 bytes of start, 16355 of filler and 4 of blank line make 16383, which puts head_end at
    // 16379.
    std::string text = start + std::string(16383 - start.size() - 4, 'f') + "\r\n\r\n";
    ASSERT_EQ(text.size(), 16383u);
    // The second form cuts the text in the middle of the blank line, after 16381 bytes. Both
    // pieces are queued before the first read, and a stream socket may hand them over together.
    for (const std::vector<std::string> &chunks :
         {std::vector<std::string>{text}, std::vector<std::string>{text.substr(0, 16381), text.substr(16381)}}) {
        StreamPair pair(SOCK_STREAM);
        pair.send_chunks(chunks);
        static RequestHead head;
        ASSERT_TRUE(request_head_read(&pair.stream, &head));
        EXPECT_EQ(head.head_end, 16379u);
        EXPECT_EQ(head.received, 16383u);
        EXPECT_EQ(memcmp(head.buf, text.data(), text.size()), 0);
    }
}

TEST(HeadReadLimit, BlankLineEndingOneBytePastTheLimitIsRefused)
{
    std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
    // One filler byte more than in the accepted head: the blank line begins at 16380 and its last
    // line feed is byte 16384, so the reader is full while that line feed is still missing.
    std::string text = start + std::string(16384 - start.size() - 4, 'f') + "\r\n\r\n";
    StreamPair pair(SOCK_STREAM);
    pair.send_chunks({text});
    static RequestHead head;
    EXPECT_FALSE(request_head_read(&pair.stream, &head));
    EXPECT_EQ(head.received, 16383u);
}

// ---- request_head_parse ----

struct ParseCase {
    const char *name;
    std::string text;
    bool accepted;
    std::string path;
    std::string host_header;
    std::string host_name;
};

void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.name;
}

class HeadParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HeadParse, TakesPathAndHost)
{
    const ParseCase &c = GetParam();
    static RequestHead head;
    // Fields that a case expects to be empty must be terminated by the parser, since they start
    // out full of 'z'.
    memset(&head, 'z', sizeof head);
    ASSERT_LT(c.text.size(), sizeof head.buf);
    memcpy(head.buf, c.text.data(), c.text.size());
    head.buf[c.text.size()] = '\0';
    head.received = c.text.size();
    size_t blank = c.text.find("\r\n\r\n");
    head.head_end = blank == std::string::npos ? 0 : blank;
    ASSERT_EQ(request_head_parse(&head), c.accepted);
    if (!c.accepted)
        return;
    EXPECT_EQ(std::string(head.path), c.path);
    EXPECT_EQ(std::string(head.host_header), c.host_header);
    EXPECT_EQ(std::string(head.host_name), c.host_name);
}

// 3000 bytes, of which the parser keeps the first 2047.
const std::string LONG_TARGET = "/" + std::string(2999, 't');

// The path is whatever lies between the first two spaces, even across a line end, as "/x\r\nHost:"
// shows. Fewer than two spaces, or a method of 16 bytes, is refused. An absolute-form target sets
// host_name, without userinfo and port, while host_header keeps the Host line: one case gives
// "A.test" from the target beside "h:2" from the header. When the target's authority is empty,
// host_name falls back to the Host line.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadParse,
    ::testing::Values(
        ParseCase{"Plain", "GET /a/b?c=1 HTTP/1.1\r\nHost: Example.com\r\n\r\n", true, "/a/b?c=1", "Example.com",
                  "Example.com"},
        ParseCase{"HostWithPort", "GET / HTTP/1.1\r\nHost: ALPHA:8080\r\n\r\n", true, "/", "ALPHA:8080", "ALPHA"},
        // An IPv6 literal keeps the colons inside its brackets and loses its port.
        ParseCase{"BracketedIpv6WithoutItsPort", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", true, "/", "[::1]:80",
                  "[::1]"},
        ParseCase{"BracketedIpv6WithoutPort", "GET / HTTP/1.1\r\nHost: [fe80::1]\r\n\r\n", true, "/", "[fe80::1]",
                  "[fe80::1]"},
        ParseCase{"UnclosedBracketCutAtFirstColon", "GET / HTTP/1.1\r\nHost: [::1:80\r\n\r\n", true, "/", "[::1:80",
                  "["},
        ParseCase{"NoHost", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", true, "/", "", ""},
        ParseCase{"MethodOf15Bytes", "ABCDEFGHIJKLMNO / HTTP/1.1\r\n\r\n", true, "/", "", ""},
        ParseCase{"MethodOf16Bytes", "ABCDEFGHIJKLMNOP / HTTP/1.1\r\n\r\n", false, "", "", ""},
        ParseCase{"EmptyMethod", " /x HTTP/1.1\r\n\r\n", true, "/x", "", ""},
        ParseCase{"NoSpaceAtAll", "GARBAGE\r\n\r\n", false, "", "", ""},
        ParseCase{"OneSpaceOnly", "GET /x\r\n\r\n", false, "", "", ""},
        ParseCase{"PathRunsToTheNextSpaceAcrossLines", "GET /x\r\nHost: a b\r\n\r\n", true, "/x\r\nHost:", "a b",
                  "a b"},
        ParseCase{"TwoSpacesGiveEmptyPath", "GET  / HTTP/1.1\r\n\r\n", true, "", "", ""},
        ParseCase{"AbsoluteFormStaysWhole", "GET http://h:1/p HTTP/1.1\r\n\r\n", true, "http://h:1/p", "", "h"},
        ParseCase{"AbsoluteFormNamesTheHostForRouting", "GET https://u@A.test:1/p HTTP/1.1\r\nHost: h:2\r\n\r\n",
                  true, "https://u@A.test:1/p", "h:2", "A.test"},
        ParseCase{"AbsoluteFormWithoutHostKeepsHost", "GET http:///p HTTP/1.1\r\nHost: h:2\r\n\r\n", true,
                  "http:///p", "h:2", "h"},
        ParseCase{"LongTargetCutTo2047", "GET " + LONG_TARGET + " HTTP/1.1\r\nHost: h\r\n\r\n", true,
                  LONG_TARGET.substr(0, 2047), "h", "h"},
        ParseCase{"HostOnlyInTheBody", "POST / HTTP/1.1\r\n\r\nHost: x\r\n", true, "/", "", ""}),
    [](const ::testing::TestParamInfo<ParseCase> &info) { return std::string(info.param.name); });

// ---- header_get ----

struct LookupCase {
    const char *name;
    std::string text;
    std::string value;
};

void PrintTo(const LookupCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(HostLookup, FindsTheFirstMatchingHeaderLine)
{
    const LookupCase &c = GetParam();
    char value[HEAD_HOST_SIZE];
    // A lookup without a match must still write the empty string; otherwise the comparison would
    // see the 'z' bytes.
    memset(value, 'z', sizeof value);
    header_get(c.text.c_str(), "Host", value);
    EXPECT_EQ(std::string(value), c.value);
}

// The lookup starts after the first line end, so header lines need a request line in front of
// them; RequestLineNotExamined shows a Host in that place being ignored.
const std::string R = "GET / HTTP/1.1\r\n";

// A match needs the name at the very start of a line and a colon right after it. Spaces and tabs
// after the colon are skipped, those at the end of the value kept. The first match decides even
// when its value is empty, the blank line ends the search, and a value whose line has no CRLF
// comes back empty. Of 300 value bytes, 255 are returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostLookup,
    ::testing::Values(
        LookupCase{"LowerCaseName", R + "host: a\r\n\r\n", "a"},
        LookupCase{"UpperCaseName", R + "HOST: a\r\n\r\n", "a"},
        LookupCase{"NoSpaceAfterColon", R + "Host:a\r\n\r\n", "a"},
        LookupCase{"SpacesAndTabsSkipped", R + "Host: \t \tb.c\r\n\r\n", "b.c"},
        LookupCase{"TrailingBlanksKept", R + "Host: a \t\r\n\r\n", "a \t"},
        LookupCase{"LaterLine", R + "Accept: */*\r\nX-Host: no\r\nHost: yes\r\n\r\n", "yes"},
        LookupCase{"LongerNameIsNoMatch", R + "Hostname: a\r\n\r\n", ""},
        LookupCase{"SpaceBeforeColonIsNoMatch", R + "Host : a\r\n\r\n", ""},
        LookupCase{"LeadingSpaceIsNoMatch", R + " Host: a\r\n\r\n", ""},
        LookupCase{"FoldedLineIsALineOfItsOwn", R + "X-A: b\r\n Host: a\r\n\r\n", ""},
        LookupCase{"NameThatOnlyEndsInHost", R + "X-Host: a\r\n\r\n", ""},
        LookupCase{"FirstOfTwoDecides", R + "Host: one\r\nHost: two\r\n\r\n", "one"},
        LookupCase{"EmptyValueDecides", R + "Host:\r\nHost: two\r\n\r\n", ""},
        LookupCase{"ValueCutTo255", R + "Host: " + std::string(300, 'v') + "\r\n\r\n", std::string(255, 'v')},
        LookupCase{"ValueWithoutLineEnd", R + "Host: a", ""},
        LookupCase{"RequestLineNotExamined", "Host: a\r\n\r\n", ""},
        LookupCase{"NothingAfterTheBlankLine", R + "\r\nHost: a\r\n", ""},
        LookupCase{"NoLineEndAtAll", "Host: a", ""}),
    [](const ::testing::TestParamInfo<LookupCase> &info) { return std::string(info.param.name); });

}  // namespace
