// The PROXY header parser and writer on buffers: every accepted form with what it carries, every
// refusal, every truncation of a valid header, and what the writer makes read back whole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

#include "transport/proxy_header.h"

namespace {

const std::string V2_SIGNATURE("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: the signature, then these bytes of version and command, family, length
// (the body's own unless given) and body.
std::string v2(unsigned char version_command, unsigned char family, const std::string &body, int length = -1)
{
    size_t n = length >= 0 ? (size_t)length : body.size();
    std::string out = V2_SIGNATURE;
    out += (char)version_command;
    out += (char)family;
    out += (char)(n >> 8);
    out += (char)(n & 0xFF);
    return out + body;
}

const std::string INET_BLOCK("\xC0\x00\x02\x07" "\x0A\x00\x00\x01" "\x1F\x90" "\x01\xBB", 12);  // 192.0.2.7:8080 -> 10.0.0.1:443
std::string inet6_block()
{
    std::string block(36, '\0');
    unsigned char source[16];
    unsigned char destination[16];
    inet_pton(AF_INET6, "2001:db8::7", source);
    inet_pton(AF_INET6, "fd00::1", destination);
    memcpy(&block[0], source, 16);
    memcpy(&block[16], destination, 16);
    block[32] = '\x30';
    block[33] = '\x39';   // 12345
    block[34] = '\x00';
    block[35] = '\x50';   // 80
    return block;
}

std::string address_text(const sockaddr_storage &address)
{
    char text[64] = "";
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &((const sockaddr_in *)&address)->sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((const sockaddr_in6 *)&address)->sin6_addr, text, sizeof text);
    return text;
}

int port_of(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(((const sockaddr_in *)&address)->sin_port);
    return ntohs(((const sockaddr_in6 *)&address)->sin6_port);
}

struct Accepted {
    const char *name;
    std::string header;
    bool has_addresses;
    const char *source;
    int source_port;
    const char *destination;
    int destination_port;
};

TEST(ProxyHeader, AcceptedFormsCarryTheirAddressesAndLengthAndNoByteBeyond)
{
    const std::string tlvs("\x04\x00\x03" "abc" "\x30\x00\x00", 9);  // a value of 3 bytes, an empty one
    const Accepted cases[] = {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 10.0.0.1 8080 443\r\n", true, "192.0.2.7", 8080, "10.0.0.1", 443},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 fd00::1 12345 80\r\n", true, "2001:db8::7", 12345, "fd00::1", 80},
        {"v1 ports 0 and 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 0 65535\r\n", true, "1.2.3.4", 0, "5.6.7.8", 65535},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", false, "", 0, "", 0},
        {"v1 UNKNOWN with the rest ignored", "PROXY UNKNOWN ff:: 1.2.3.4 x y\r\n", false, "", 0, "", 0},
        {"v1 of the longest length",
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
         true, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
        {"v2 PROXY IPv4", v2(0x21, 0x11, INET_BLOCK), true, "192.0.2.7", 8080, "10.0.0.1", 443},
        {"v2 PROXY IPv6", v2(0x21, 0x21, inet6_block()), true, "2001:db8::7", 12345, "fd00::1", 80},
        {"v2 PROXY IPv4 with TLVs skipped", v2(0x21, 0x11, INET_BLOCK + tlvs), true, "192.0.2.7", 8080, "10.0.0.1", 443},
        {"v2 LOCAL", v2(0x20, 0x00, ""), false, "", 0, "", 0},
        {"v2 LOCAL with an address block, ignored", v2(0x20, 0x11, INET_BLOCK), false, "", 0, "", 0},
        {"v2 PROXY UNSPEC", v2(0x21, 0x00, ""), false, "", 0, "", 0},
        {"v2 PROXY UNIX stream", v2(0x21, 0x31, std::string(216, 'x')), false, "", 0, "", 0},
    };
    for (const Accepted &c : cases) {
        SCOPED_TRACE(c.name);
        // The client's own bytes behind the header are not part of it.
        std::string bytes = c.header + "GET / HTTP/1.1\r\n";
        size_t length = 0;
        ProxyOrigin origin;
        origin.has_addresses = !c.has_addresses;
        ASSERT_EQ(proxy_header_parse((const unsigned char *)bytes.data(), bytes.size(), &length, &origin),
                  PROXY_PARSE_DONE);
        EXPECT_EQ(length, c.header.size());
        EXPECT_EQ(origin.has_addresses, c.has_addresses);
        if (!c.has_addresses)
            continue;
        EXPECT_EQ(address_text(origin.source), c.source);
        EXPECT_EQ(port_of(origin.source), c.source_port);
        EXPECT_EQ(address_text(origin.destination), c.destination);
        EXPECT_EQ(port_of(origin.destination), c.destination_port);
    }
}

TEST(ProxyHeader, EveryShorterPrefixOfAValidHeaderAsksForMore)
{
    const std::string headers[] = {
        "PROXY TCP4 192.0.2.7 10.0.0.1 8080 443\r\n", "PROXY UNKNOWN\r\n", v2(0x21, 0x11, INET_BLOCK),
        v2(0x21, 0x21, inet6_block() + std::string("\x01\x00\x02hi", 5)), v2(0x20, 0x00, ""),
    };
    for (const std::string &header : headers) {
        for (size_t cut = 0; cut < header.size(); cut++) {
            SCOPED_TRACE(header.substr(0, 12) + " cut at " + std::to_string(cut));
            size_t length = 99;
            ProxyOrigin origin;
            EXPECT_EQ(proxy_header_parse((const unsigned char *)header.data(), cut, &length, &origin),
                      PROXY_PARSE_MORE);
            EXPECT_EQ(length, 99u) << "a partial header said how long it is";
        }
    }
}

TEST(ProxyHeader, MalformedHeadersAreRefusedAsSoonAsTheyShow)
{
    std::string bad_tlv = INET_BLOCK + std::string("\x04\x00\x05" "abc", 6);   // a TLV longer than what is left
    std::string short_tlv = INET_BLOCK + std::string("\x04\x00", 2);            // a TLV cut inside its head
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"plain HTTP", "GET / HTTP/1.1\r\n"},
        {"a TLS client hello", std::string("\x16\x03\x01\x02\x00", 5)},
        {"lower-case proxy", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"PROXY without its space", "PROXYTCP4"},
        {"v1 unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"v1 IPv6 address under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n"},
        {"v1 IPv4 address under TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"},
        {"v1 a field missing", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"},
        {"v1 a field too many", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"},
        {"v1 two spaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"},
        {"v1 a trailing space", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n"},
        {"v1 port above 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"},
        {"v1 port with a leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n"},
        {"v1 port with a sign", "PROXY TCP4 1.2.3.4 5.6.7.8 +80 2\r\n"},
        {"v1 address with a leading zero", "PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n"},
        {"v1 LF without CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n"},
        {"v1 CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rx"},
        {"v1 UNKNOWNX", "PROXY UNKNOWNX\r\n"},
        {"v1 empty", "PROXY \r\n"},
        {"v1 over 107 bytes without its end", "PROXY UNKNOWN " + std::string(93, 'a')},
        {"v1 CRLF at bytes 107 and 108", "PROXY UNKNOWN " + std::string(92, 'a') + "\r\n"},
        {"v2 signature broken in its last byte", V2_SIGNATURE.substr(0, 11) + "X"},
        {"v2 version 1", v2(0x11, 0x11, INET_BLOCK)},
        {"v2 version 3", v2(0x31, 0x11, INET_BLOCK)},
        {"v2 command 2", v2(0x22, 0x11, INET_BLOCK)},
        {"v2 command 15", v2(0x2F, 0x11, INET_BLOCK)},
        {"v2 datagram", v2(0x21, 0x12, INET_BLOCK)},
        {"v2 transport 3", v2(0x21, 0x13, INET_BLOCK)},
        {"v2 IPv4 without a transport", v2(0x21, 0x10, INET_BLOCK)},
        {"v2 family 4", v2(0x21, 0x41, INET_BLOCK)},
        {"v2 UNSPEC with a transport", v2(0x21, 0x01, "")},
        {"v2 IPv4 block too short", v2(0x21, 0x11, INET_BLOCK.substr(0, 11))},
        {"v2 IPv6 block too short", v2(0x21, 0x21, inet6_block().substr(0, 35))},
        {"v2 UNIX block too short", v2(0x21, 0x31, std::string(215, 'x'))},
        {"v2 a TLV longer than the rest", v2(0x21, 0x11, bad_tlv)},
        {"v2 a TLV cut in its head", v2(0x21, 0x11, short_tlv)},
        {"v2 longer than the proxy takes", v2(0x21, 0x11, "", (int)(PROXY_HEADER_MAX - PROXY_V2_FIXED + 1))},
        {"v2 the largest length", v2(0x20, 0x00, "", 0xFFFF)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        size_t length = 99;
        ProxyOrigin origin;
        EXPECT_EQ(proxy_header_parse((const unsigned char *)c.bytes.data(), c.bytes.size(), &length, &origin),
                  PROXY_PARSE_BAD);
        EXPECT_EQ(length, 99u);
    }
    // The longest header taken is accepted whole, one byte more is not (above).
    std::string longest = v2(0x20, 0x00, std::string(PROXY_HEADER_MAX - PROXY_V2_FIXED, 'x'));
    size_t length = 0;
    ProxyOrigin origin;
    EXPECT_EQ(proxy_header_parse((const unsigned char *)longest.data(), longest.size(), &length, &origin),
              PROXY_PARSE_DONE);
    EXPECT_EQ(length, PROXY_HEADER_MAX);
}

sockaddr_storage address(const char *text, int port)
{
    sockaddr_storage out;
    memset(&out, 0, sizeof out);
    if (inet_pton(AF_INET, text, &((sockaddr_in *)&out)->sin_addr) == 1) {
        out.ss_family = AF_INET;
        ((sockaddr_in *)&out)->sin_port = htons((uint16_t)port);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &((sockaddr_in6 *)&out)->sin6_addr), 1) << text;
        out.ss_family = AF_INET6;
        ((sockaddr_in6 *)&out)->sin6_port = htons((uint16_t)port);
    }
    return out;
}

TEST(ProxyHeader, WrittenHeadersReadBackAsTheyWereWritten)
{
    const struct {
        const char *source;
        int source_port;
        const char *destination;
        int destination_port;
        const char *source_read;       // nullptr: written without addresses
        const char *destination_read;
    } cases[] = {
        {"198.51.100.9", 40000, "10.1.1.1", 443, "198.51.100.9", "10.1.1.1"},
        {"2001:db8::9", 65535, "2001:db8::1", 80, "2001:db8::9", "2001:db8::1"},
        // An IPv4 client of an IPv6 socket goes out as IPv4 on both ends.
        {"::ffff:198.51.100.9", 1, "::ffff:10.1.1.1", 2, "198.51.100.9", "10.1.1.1"},
        // One IPv4 end seen through an IPv6 socket beside an IPv6 one: both stay IPv6.
        {"2001:db8::9", 7, "::ffff:10.1.1.1", 8, "2001:db8::9", "::ffff:10.1.1.1"},
        {"::ffff:198.51.100.9", 7, "10.1.1.1", 8, "198.51.100.9", "10.1.1.1"},
        // Ends of different families have no form in the protocol: UNKNOWN or LOCAL.
        {"198.51.100.9", 1, "2001:db8::1", 2, nullptr, nullptr},
    };
    for (int32_t version : {PROXY_SEND_V1, PROXY_SEND_V2}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.source) + " v" + std::to_string(version));
            sockaddr_storage source = address(c.source, c.source_port);
            sockaddr_storage destination = address(c.destination, c.destination_port);
            unsigned char out[PROXY_HEADER_OUT_SIZE];
            size_t written = proxy_header_write(version, &source, &destination, out);
            ASSERT_GT(written, 0u);
            ASSERT_LE(written, sizeof out);
            EXPECT_EQ(out[0] == 'P', version == PROXY_SEND_V1);
            size_t length = 0;
            ProxyOrigin origin;
            ASSERT_EQ(proxy_header_parse(out, written, &length, &origin), PROXY_PARSE_DONE);
            EXPECT_EQ(length, written);
            ASSERT_EQ(origin.has_addresses, c.source_read != nullptr);
            if (c.source_read == nullptr)
                continue;
            EXPECT_EQ(address_text(origin.source), c.source_read);
            EXPECT_EQ(port_of(origin.source), c.source_port);
            EXPECT_EQ(address_text(origin.destination), c.destination_read);
            EXPECT_EQ(port_of(origin.destination), c.destination_port);
        }
    }
    // No client: the health checks' LOCAL, and UNKNOWN in version 1.
    unsigned char out[PROXY_HEADER_OUT_SIZE];
    size_t written = proxy_header_write(PROXY_SEND_V2, nullptr, nullptr, out);
    EXPECT_EQ(std::string((const char *)out, written), v2(0x20, 0x00, ""));
    written = proxy_header_write(PROXY_SEND_V1, nullptr, nullptr, out);
    EXPECT_EQ(std::string((const char *)out, written), "PROXY UNKNOWN\r\n");
}

}  // namespace
