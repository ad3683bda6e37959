// Tests of the subject text the backend gets: RFC 4514 order and escapes, and nothing that could
// break a header line.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "transport/tls_peer.h"

namespace {

struct Attribute {
    std::string oid;     // DER bytes of the attribute type
    std::string value;
    bool merged;         // the next attribute belongs to the same RDN
};

const std::string CN = "\x55\x04\x03", O = "\x55\x04\x0a", OU = "\x55\x04\x0b", OTHER = "\x2a\x03\x04";

// The name as the certificate parser links it, from the root of the tree down.
std::string name_text(const std::vector<Attribute> &attributes, size_t capacity = 512)
{
    // Value-initialised: every field not set below is zero.
    std::vector<mbedtls_x509_name> nodes(attributes.size());
    for (size_t i = 0; i < attributes.size(); i++) {
        nodes[i].oid.p = (unsigned char *)attributes[i].oid.data();
        nodes[i].oid.len = attributes[i].oid.size();
        nodes[i].oid.tag = MBEDTLS_ASN1_OID;
        nodes[i].val.p = (unsigned char *)attributes[i].value.data();
        nodes[i].val.len = attributes[i].value.size();
        nodes[i].MBEDTLS_PRIVATE(next_merged) = attributes[i].merged;
        nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    mbedtls_x509_name empty;
    memset(&empty, 0, sizeof empty);
    char out[512];
    size_t length = tls_name_text(nodes.empty() ? &empty : nodes.data(), out, capacity);
    return length == 0 ? "(refused)" : std::string(out, length);
}

TEST(TlsNameText, Rfc4514OrderAndEscapes)
{
    const struct {
        std::vector<Attribute> name;
        std::string text;
    } cases[] = {
        {{{O, "Acme", false}, {CN, "Jo", false}}, "CN=Jo,O=Acme"},
        {{{CN, " a,b+c\"d\\e<f>g;h=i ", false}}, "CN=\\ a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h\\=i\\ "},
        {{{CN, "#x#", false}}, "CN=\\#x#"},
        // Nothing that ends a header line, and no byte outside printable ASCII, goes out as it is.
        {{{CN, "a\r\nX-Evil: 1\x7f\xc3\xa9", false}}, "CN=a\\0D\\0AX-Evil: 1\\7F\\C3\\A9"},
        {{{O, "Acme", false}, {OU, "A", true}, {OU, "B", false}, {CN, "x", false}}, "CN=x,OU=A+OU=B,O=Acme"},
        {{{OTHER, "v", false}}, "1.2.3.4=v"},
        {{}, "(refused)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(name_text(c.name), c.text);
}

TEST(TlsNameText, ATextThatDoesNotFitIsRefusedWhole)
{
    const std::vector<Attribute> name = {{O, "Acme", false}, {CN, "Jo", false}};
    const std::string whole = "CN=Jo,O=Acme";
    EXPECT_EQ(name_text(name, whole.size() + 1), whole);
    EXPECT_EQ(name_text(name, whole.size()), "(refused)");
    EXPECT_EQ(name_text(name, 4), "(refused)");
}

}  // namespace
