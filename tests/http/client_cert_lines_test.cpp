// Tests of the client-certificate lines of a forwarded head: the client's copies go, whatever
// their case, the proxy's go in before the blank line, and a head without room is refused.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "http/client_cert_lines.h"

namespace {

std::string apply(const std::string &head, const char *subject, const char *sha256, size_t capacity = 4096)
{
    char buf[4096];
    memcpy(buf, head.data(), head.size());
    size_t length = client_cert_lines_apply(buf, head.size(), capacity, subject, sha256);
    return std::string(buf, length);
}

TEST(ClientCertLines, TheClientsLinesGoAndTheProxysComeBeforeTheBlankLine)
{
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n";
    const std::string mine = "X-Client-Cert-Subject: CN=me\r\nX-Client-Cert-Sha256: ab\r\n";
    const struct {
        std::string lines;   // between the Host line and the blank line
        std::string kept;    // what stays of them
    } cases[] = {
        {"", ""},
        {"X-Client-Cert-Subject: CN=forged\r\n", ""},
        {"x-client-cert-sha256: 00\r\nAccept: */*\r\nX-CLIENT-CERT-SUBJECT:CN=x\r\n", "Accept: */*\r\n"},
        {"X-Client-Cert-Subject-Extra: kept\r\nX-Client-Cert: kept\r\n", "X-Client-Cert-Subject-Extra: kept\r\nX-Client-Cert: kept\r\n"},
        {"X-Client-Cert-Sha256:\r\nX-Client-Cert-Sha256: 1\r\nX-Client-Cert-Sha256: 2\r\n", ""},
    };
    for (const auto &c : cases) {
        std::string head = request + c.lines + "\r\n";
        EXPECT_EQ(apply(head, "CN=me", "ab"), request + c.kept + mine + "\r\n") << c.lines;
        // Without a verified certificate only the removal is done.
        EXPECT_EQ(apply(head, nullptr, ""), request + c.kept + "\r\n") << c.lines;
    }
}

TEST(ClientCertLines, AHeadWithoutRoomForTheLinesIsRefused)
{
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string whole = head.substr(0, head.size() - 2) +
                              "X-Client-Cert-Subject: CN=me\r\nX-Client-Cert-Sha256: ab\r\n\r\n";
    EXPECT_EQ(apply(head, "CN=me", "ab", whole.size() + 1), whole);
    EXPECT_EQ(apply(head, "CN=me", "ab", whole.size()), "");
    EXPECT_EQ(apply(head, "CN=me", "ab", whole.size() - 10), "");
    // A text that is no head, without its line ends, is refused too.
    EXPECT_EQ(apply("GET / HTTP/1.1", "CN=me", "ab"), "");
}

}  // namespace
