// Address texts of both families to socket addresses and back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

#include "core/net_address.h"

namespace {

TEST(NetAddress, TextsOfEitherFamilyParseAndOthersDoNot)
{
    const struct {
        const char *text;
        int family;  // 0: refused
    } cases[] = {
        {"127.0.0.1", AF_INET},  {"0.0.0.0", AF_INET},     {"::", AF_INET6},      {"::1", AF_INET6},
        {"::ffff:10.0.0.1", AF_INET6}, {"2001:db8::7", AF_INET6}, {"", 0},          {"localhost", 0},
        {"[::1]", 0},            {"::1%lo", 0},           {"1.2.3", 0},          {"256.0.0.1", 0},
        {"127.0.0.1:80", 0},     {" ::1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        NetAddress address;
        EXPECT_EQ(net_address_parse(c.text, 8080, &address), c.family != 0);
        EXPECT_EQ(address.storage.ss_family, c.family);
        if (c.family == AF_INET) {
            EXPECT_EQ(address.length, sizeof(sockaddr_in));
            EXPECT_EQ(ntohs(((sockaddr_in *)&address.storage)->sin_port), 8080);
        } else if (c.family == AF_INET6) {
            EXPECT_EQ(address.length, sizeof(sockaddr_in6));
            EXPECT_EQ(ntohs(((sockaddr_in6 *)&address.storage)->sin6_port), 8080);
        } else {
            EXPECT_EQ(address.length, 0u);
        }
    }
    // The socket address takes the low 16 bits of the port, as the listeners always did.
    NetAddress address;
    ASSERT_TRUE(net_address_parse("::1", 65536 + 81, &address));
    EXPECT_EQ(ntohs(((sockaddr_in6 *)&address.storage)->sin6_port), 81);
}

std::string text_of(const char *ip)
{
    NetAddress address;
    EXPECT_TRUE(net_address_parse(ip, 1, &address)) << ip;
    char text[ADDRESS_TEXT_SIZE];
    memset(text, 'x', sizeof text);
    net_address_text(&address.storage, text);
    return text;
}

// Clients show in compact form, and an IPv4 client on an IPv6 socket as plain dotted IPv4, so
// that X-Forwarded-For of IPv4 clients is the same on every listen address.
TEST(NetAddress, PeerTextsAreCompactAndMappedIpv4IsDotted)
{
    EXPECT_EQ(text_of("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(text_of("0:0:0:0:0:0:0:1"), "::1");
    EXPECT_EQ(text_of("2001:0db8:0000:0000:0000:0000:0000:0007"), "2001:db8::7");
    EXPECT_EQ(text_of("::ffff:192.0.2.9"), "192.0.2.9");
    EXPECT_EQ(text_of("::192.0.2.9"), "::192.0.2.9") << "IPv4-compatible is not IPv4-mapped";
    const char longest[] = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
    static_assert(sizeof longest == ADDRESS_TEXT_SIZE, "the longest text fills the buffer");
    EXPECT_EQ(text_of(longest), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");

    sockaddr_storage other = {};
    other.ss_family = AF_UNIX;
    char text[ADDRESS_TEXT_SIZE] = "x";
    net_address_text(&other, text);
    EXPECT_STREQ(text, "");
}

sockaddr_storage peer(const char *text)
{
    NetAddress address;
    EXPECT_TRUE(net_address_parse(text, 1, &address)) << text;
    return address.storage;
}

TEST(NetAddress, BlocksParseStrictlyAndContainOnlyTheirAddresses)
{
    const char *refused[] = {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/08", "10.0.0.0/+8",
                             "10.0.0.0/8/8", "10.0.0.0 /8", "localhost", "10.0.0/8", "[::1]/128", "10.0.0.0/1000"};
    for (const char *text : refused) {
        AddressBlock block;
        EXPECT_FALSE(net_block_parse(text, &block)) << text;
    }
    const struct {
        const char *block;
        const char *address;
        bool inside;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", true},           {"10.1.2.3", "10.1.2.4", false},
        {"10.0.0.0/8", "10.255.0.1", true},       {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.4.0/22", "192.168.7.255", true}, {"192.168.4.0/22", "192.168.8.0", false},
        {"192.168.4.0/22", "192.168.3.255", false}, {"0.0.0.0/0", "203.0.113.1", true},
        // An IPv4 client reaching an IPv6 socket is its IPv4 address, never an IPv6 one.
        {"10.0.0.0/8", "::ffff:10.9.9.9", true},  {"::ffff:0:0/96", "10.9.9.9", false},
        {"::1", "::1", true},                     {"::1", "::2", false},
        {"fd00::/8", "fdff:1::1", true},          {"fd00::/8", "fe00::1", false},
        {"2001:db8::/33", "2001:db8:7fff::1", true}, {"2001:db8::/33", "2001:db8:8000::1", false},
        {"::/0", "2001:db8::1", true},            {"::/0", "10.0.0.1", false},
        {"0.0.0.0/0", "::1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.block) + " " + c.address);
        AddressBlock block;
        ASSERT_TRUE(net_block_parse(c.block, &block));
        sockaddr_storage address = peer(c.address);
        EXPECT_EQ(net_block_contains(&block, &address), c.inside);
    }
}

}  // namespace
