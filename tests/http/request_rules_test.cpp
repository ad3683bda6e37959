// The request rules on bytes: request lines, targets, Host values, dot-segments and trailers.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "http/request_check.h"
#include "http/request_rules.h"

namespace {

std::string text(ByteSpan span)
{
    return std::string(span.data, span.length);
}

TEST(RequestRules, RequestLineIsThreePartsBetweenSingleSpaces)
{
    struct Case {
        const char *line;
        bool accepted;
    };
    // The method may be any token, known or not. The version is "HTTP/" in capitals, then one
    // digit, a dot and one digit, so 1.9 passes and 1.10 does not. Each space separates two parts,
    // so a doubled or trailing one makes an empty or surplus part.
    const Case cases[] = {
        {"GET /first HTTP/1.1", true},
        {"PROPFIND /a?b=c HTTP/1.0", true},
        {"GET http://a.test/x HTTP/1.9", true},
        {"GET /first  HTTP/1.1", false},      // two spaces before the version
        {"GET  /first HTTP/1.1", false},      // two spaces before the target
        {" GET /first HTTP/1.1", false},      // empty method
        {"GET /first HTTP/1.1 ", false},      // a fourth part
        {"GET /first", false},
        {"GET\t/first HTTP/1.1", false},
        {"G(T /first HTTP/1.1", false},       // not a token
        {"GET /fi\x80rst HTTP/1.1", false},   // above ASCII
        {"GET /first HTTP/1.10", false},
        {"GET /first HTTP/11", false},
        {"GET /first http/1.1", false},
    };
    for (const Case &c : cases) {
        RequestLine parts;
        EXPECT_EQ(request_line_split(c.line, strlen(c.line), &parts), c.accepted) << c.line;
    }
    RequestLine parts;
    const char *line = "PATCH /a/b?x HTTP/1.1";
    ASSERT_TRUE(request_line_split(line, strlen(line), &parts));
    EXPECT_EQ(text(parts.method), "PATCH");
    EXPECT_EQ(text(parts.target), "/a/b?x");
    EXPECT_EQ(text(parts.version), "HTTP/1.1");
}

// A token at the start is enough for true; the rest of the line is not needed. A leading CRLF is
// skipped, and a name that runs to the end of the given bytes still counts. An empty name, or a
// control byte inside it, gives false.
TEST(RequestRules, AnUnknownMethodIsTellableFromAMalformedLine)
{
    EXPECT_TRUE(request_begins_with_token("FETCH / HTTP/1.1\r\n", 18));
    EXPECT_TRUE(request_begins_with_token("\r\nX-CUSTOM", 10));   // no space yet
    EXPECT_FALSE(request_begins_with_token(" / HTTP/1.1", 11));
    EXPECT_FALSE(request_begins_with_token("GE\x01T / HTTP/1.1", 14));
    EXPECT_FALSE(request_begins_with_token("", 0));
}

TEST(RequestRules, AbsoluteFormTargetsGiveTheirAuthority)
{
    struct Case {
        const char *target;
        bool absolute;
        const char *authority;
        const char *origin;
    };
    // An http or https scheme, in any letter case, makes a target absolute; the ftp target comes
    // back whole as origin. The authority ends at the first slash or question mark and keeps
    // userinfo and port. It may be empty while the target is still absolute, so an empty authority
    // does not tell the two forms apart.
    const Case cases[] = {
        {"/first?q", false, "", "/first?q"},
        {"http://other.test/first", true, "other.test", "/first"},
        {"HTTPS://other.test:8443/a?b", true, "other.test:8443", "/a?b"},
        {"http://other.test", true, "other.test", ""},
        {"http://other.test?x=1", true, "other.test", "?x=1"},
        {"http://user@other.test/", true, "user@other.test", "/"},
        {"http:///x", true, "", "/x"},
        {"ftp://other.test/x", false, "", "ftp://other.test/x"},
        {"*", false, "", "*"},
    };
    for (const Case &c : cases) {
        RequestTarget parts;
        request_target_split(c.target, strlen(c.target), &parts);
        EXPECT_EQ(parts.absolute, c.absolute) << c.target;
        EXPECT_EQ(text(parts.authority), c.authority) << c.target;
        EXPECT_EQ(text(parts.origin), c.origin) << c.target;
    }
}

TEST(RequestRules, HostValuesAreOneHostWithAnOptionalPort)
{
    struct Case {
        const char *value;
        bool valid;
    };
    // A port is digits only and may be missing after its colon, but a second colon is refused.
    // Brackets hold an IPv6 address or a "v" form with a version digit: "[v1.fe80::a+en1]" passes,
    // "[v.x]" does not. A percent sign needs two hex digits, so "%41" passes and "%4m" does not.
    const Case cases[] = {
        {"example.test", true},
        {"example.test:8080", true},
        {"EXAMPLE.test:", true},             // an empty port is allowed by the grammar
        {"192.0.2.1:80", true},
        {"[::1]", true},
        {"[2001:db8::7]:443", true},
        {"[v1.fe80::a+en1]", true},
        {"ex%41mple.test", true},
        {"a-b_c~d!$&'()*+;=", true},
        {"example.test,evil.test", false},   // no list, though the grammar allows a comma
        {"", true},                          // empty reg-name: a target without authority
        {"example.test, evil.test", false},
        {"exa mple.test", false},
        {"example.test/evil", false},
        {"user@example.test", false},
        {"exa\xc3\xa9mple.test", false},
        {"example.test:80:81", false},
        {"example.test:8o", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[example.test]", false},
        {"[v.x]", false},
        {"ex%4mple.test", false},
        {"ex%", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(host_value_is_valid(c.value, strlen(c.value)), c.valid) << c.value;
}

TEST(RequestRules, HostNameLeavesOutUserinfoAndPort)
{
    struct Case {
        const char *value;
        const char *name;
    };
    // Userinfo has to be left out before the port is cut: with "u:p" in front, a cut at the first
    // colon would give "u" instead of "a.test". Colons inside brackets belong to the name.
    const Case cases[] = {
        {"a.test", "a.test"}, {"a.test:80", "a.test"}, {"[::1]:80", "[::1]"}, {"u:p@a.test:80", "a.test"}, {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text(host_name_of(c.value, strlen(c.value))), c.name) << c.value;
}

TEST(RequestRules, DotSegmentsAreRemovedAndClimbingOrEncodedSeparatorsRefused)
{
    struct Case {
        const char *target;
        const char *normal;  // nullptr: refused
    };
    const Case cases[] = {
        {"/", "/"},
        {"/api/y", "/api/y"},
        {"/x/../api/y", "/api/y"},
        {"/a/./b/./c", "/a/b/c"},
        {"/a/b/..", "/a/"},
        {"/a/.", "/a/"},
        {"/.", "/"},
        {"/a/b/../../c", "/c"},
        {"/a//b", "/a/b"},                          // repeated slashes merged
        {"//admin/x", "/admin/x"},
        {"/a//", "/a/"},
        {"///", "/"},
        {"/a/..//b/", "/b/"},
        {"/a//..//b", "/b"},
        {"/a?//b", "/a?//b"},                       // not in the query
        {"/a/.../b", "/a/.../b"},
        {"/a/..b/", "/a/..b/"},
        {"/x/../api?next=/../../etc", "/api?next=/../../etc"},   // the query stays as sent
        {"/a?%2F", "/a?%2F"},
        {"/..", nullptr},
        {"/../api", nullptr},
        {"/a/../../api", nullptr},
        {"/api%2Fx", nullptr},
        {"/api%2fx", nullptr},
        {"/%2E%2E/api", nullptr},
        {"/%2e/api", nullptr},
        {"/x/..\\admin", nullptr},                 // "\\" is no URI character
        {"/a\\b?q", nullptr},
        {"/a?q\\", "/a?q\\"},
        {"api", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        char out[64];
        size_t length = path_normalise(c.target, strlen(c.target), out, sizeof out);
        if (c.normal == nullptr) {
            EXPECT_EQ(length, 0u) << c.target << " gave " << out;
        } else {
            ASSERT_NE(length, 0u) << c.target;
            EXPECT_EQ(std::string(out, length), c.normal) << c.target;
            EXPECT_EQ(out[length], '\0');
        }
    }
    char small[6];
    EXPECT_EQ(path_normalise("/abcde", 6, small, sizeof small), 0u) << "no room for the NUL";
    EXPECT_EQ(path_normalise("/abcd", 5, small, sizeof small), 5u);
}

TEST(RequestRules, TrailersLoseForbiddenFieldsAndAreNormalised)
{
    // The last two fields survive; the ten before them are dropped, in whatever letter case they
    // come. Blanks around a value give way to a single space after the colon, so "X-Checksum:\t
    // 5d41 \t" becomes "X-Checksum: 5d41".
    const std::string section = "Host: evil.test\r\n"
                                "content-length: 99\r\n"
                                "Transfer-Encoding: chunked\r\n"
                                "X-Forwarded-For: 6.6.6.6\r\n"
                                "x-forwarded-host: evil.test\r\n"
                                "Authorization: Basic eA==\r\n"
                                "Cookie: a=b\r\n"
                                "If-None-Match: *\r\n"
                                "Content-Type: text/evil\r\n"
                                "Trailer: X-Checksum\r\n"
                                "X-Checksum:\t 5d41 \t\r\n"
                                "Server-Timing: db;dur=53\r\n"
                                "\r\n";
    char out[512];
    size_t length = trailers_rewrite(section.data(), section.size(), out, sizeof out);
    EXPECT_EQ(std::string(out, length), "X-Checksum: 5d41\r\nServer-Timing: db;dur=53\r\n\r\n");

    // The blank line is part of the result, which keeps an empty section (2) apart from a failure
    // (0).
    EXPECT_EQ(trailers_rewrite("\r\n", 2, out, sizeof out), 2u) << "an empty section stays empty";
    EXPECT_EQ(trailers_rewrite("X-A: 1\r\n", 8, out, sizeof out), 0u) << "no blank line";
    EXPECT_EQ(trailers_rewrite("X-A: 1\r\n\r\n", 10, out, 9), 0u) << "no room";
    EXPECT_TRUE(trailer_is_forbidden("HOST", 4));
    EXPECT_FALSE(trailer_is_forbidden("Hos", 3));
}

// The whole check and rebuild of a head, as both engines run it; nullptr: refused.
TEST(RequestCheck, HeadsAreRefusedOrRebuilt)
{
    const std::string block = "X-Forwarded-For: 192.0.2.9\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Host: ";
    struct Case {
        const char *head;
        int minor;
        const char *route_path;
        const char *route_host;
        std::string rebuilt;   // empty: refused
    };
    const Case cases[] = {
        {"GET /a/../b?x HTTP/1.1\r\nHost: h:8\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n", 1, "/b?x", "h",
         "GET /b?x HTTP/1.1\r\nHost: h:8\r\n" + block + "h:8\r\n\r\n"},
        {"GET http://o.test:81/p HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\r\n", 1, "/p", "o.test",
         "GET /p HTTP/1.1\r\nHost: o.test:81\r\nX-A: 1\r\n" + block + "o.test:81\r\n\r\n"},
        {"GET /p HTTP/1.0\r\n\r\n", 0, "/p", "",
         "GET /p HTTP/1.1\r\nHost: implied:80\r\n" + block + "implied:80\r\n\r\n"},
        {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 1, "/", "h",
         "OPTIONS * HTTP/1.1\r\nHost: h\r\n" + block + "h\r\n\r\n"},
        {"GET //a//b HTTP/1.1\r\nHost: h\r\n\r\n", 1, "/a/b", "h",
         "GET /a/b HTTP/1.1\r\nHost: h\r\n" + block + "h\r\n\r\n"},
        {"POST /p HTTP/1.1\r\nHost: h\r\ncontent-length: 010\r\n\r\n", 1, "/p", "h",
         "POST /p HTTP/1.1\r\nHost: h\r\ncontent-length: 10\r\n" + block + "h\r\n\r\n"},
        {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 000\r\n\r\n", 1, "/p", "h",
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n" + block + "h\r\n\r\n"},
        {"GET /p#f HTTP/1.1\r\nHost: h\r\n\r\n", 1, "", "", ""},
        {"GET http://o.test/p#f HTTP/1.1\r\nHost: h\r\n\r\n", 1, "", "", ""},
        {"GET /p HTTP/1.1\r\nHost: h\r\nTransfer_Encoding: chunked\r\n\r\n", 1, "", "", ""},
        {"GET /p HTTP/1.1\r\nHost: h\r\ncontent_length: 1\r\n\r\n", 1, "", "", ""},
        {"GET /p HTTP/1.1\r\nHost: h\r\nCONNECTION_: x\r\n\r\n", 1, "/p", "h",
         "GET /p HTTP/1.1\r\nHost: h\r\nCONNECTION_: x\r\n" + block + "h\r\n\r\n"},
        {"GET /p HTTP/1.1\r\nHost: h\r\nX_Content_Length: 1\r\n\r\n", 1, "/p", "h",
         "GET /p HTTP/1.1\r\nHost: h\r\nX_Content_Length: 1\r\n" + block + "h\r\n\r\n"},
        {"GET /p  HTTP/1.1\r\nHost: h\r\n\r\n", 1, "", "", ""},
        {"GET http://u@o.test/ HTTP/1.1\r\nHost: h\r\n\r\n", 1, "", "", ""},
        {"GET /p HTTP/1.1\r\nHost: a, b\r\n\r\n", 1, "", "", ""},
        {"GET /p HTTP/1.1\r\n\r\n", 1, "", "", ""},
        {"GET /p HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 1, "", "", ""},
        {"POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\nContent-Length: 1\r\n\r\n", 1, "", "", ""},
        {"POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 0, "", "", ""},
        {"GET /%2e%2e/p HTTP/1.1\r\nHost: a\r\n\r\n", 1, "", "", ""},
        {"GET * HTTP/1.1\r\nHost: a\r\n\r\n", 1, "", "", ""},
    };
    for (const Case &c : cases) {
        static CheckedRequest checked;
        bool accepted = request_check(c.head, strlen(c.head), c.minor, &checked);
        ASSERT_EQ(accepted, !c.rebuilt.empty()) << c.head;
        if (!accepted)
            continue;
        EXPECT_STREQ(checked.path, c.route_path) << c.head;
        EXPECT_STREQ(checked.host_name, c.route_host) << c.head;
        static char out[17000];
        size_t length = request_head_rebuild(&checked, c.head, strlen(c.head), false, "implied:80", "192.0.2.9", true,
                                             out, sizeof out);
        EXPECT_EQ(std::string(out, length), c.rebuilt) << c.head;
    }
}

}  // namespace
