// Tests of the keys of several sites and of client certificates: what "tls_sites",
// "tls_client_*" and "tls_sni_host_match" store, which server names pass, and each refusal.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "config/config_load.h"
#include "config/tls_sites_load.h"
#include "core/proxy_state.h"
#include "support/record_access.h"

namespace {

class TlsSitesLoad : public ::testing::Test {
protected:
    char cert[CONFIG_PATH_SIZE];
    char key[CONFIG_PATH_SIZE];

    void SetUp() override
    {
        clear_record();
        g_err[0] = '\0';
    }
    void TearDown() override { clear_record(); }

    // A TLS configuration with extra members at the top level.
    int load(const std::string &extra, bool tls = true)
    {
        std::string text = "{\"listen_port\":1," + std::string(tls ? "\"tls_cert\":\"c\",\"tls_key\":\"k\"," : "") +
                           "\"routes\":[{\"target_port\":2}]" + extra + "}";
        clear_record();
        g_err[0] = '\0';
        return config_load(text.c_str(), &test_snapshot(), cert, key);
    }
};

std::string site(const std::string &names, const std::string &more = "")
{
    return "{\"server_names\":" + names + ",\"tls_cert\":\"sc\",\"tls_key\":\"sk\"" + more + "}";
}

TEST(ServerNames, DnsNamesAndOneLabelWildcardsPass)
{
    const std::string label63(63, 'a');
    std::string long_name;
    while (long_name.size() < 250)
        long_name += "abcdefghi.";
    long_name += "xyz";  // 253 bytes
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"a.test", true},         {"A-1.Example.ORG", true}, {"localhost", true},     {"127.0.0.1", true},
        {"*.example.org", true},  {label63 + ".org", true},  {long_name, true},       {"", false},
        {".a.test", false},       {"a.test.", false},        {"a..test", false},      {"-a.test", false},
        {"a-.test", false},       {"a_b.test", false},       {"a b.test", false},     {label63 + "a.org", false},
        {long_name + "x", false}, {"*.org", false},          {"*", false},            {"a.*.test", false},
        {"*a.test", false},       {"**.a.test", false},      {"*.*.a.test", false},   {"é.test", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(server_name_is_valid(c.name.data(), c.name.size()), c.valid) << c.name;
}

TEST_F(TlsSitesLoad, SitesAreStoredWithNamesInLowerCaseAndClientRules)
{
    ASSERT_EQ(load(",\"tls_client_ca\":\"top.pem\",\"tls_sites\":[" + site("[\"A.Test\",\"*.B.test\"]") + "," +
                   site("[\"c.test\"]", ",\"tls_client_auth\":\"none\"") + "," +
                   site("[\"d.test\"]", ",\"tls_client_ca\":\"d.pem\",\"tls_client_auth\":\"optional\","
                                        "\"tls_client_crl\":\"d.crl\"") +
                   "],\"per_request\":true,\"tls_sni_host_match\":true"),
              0)
        << g_err;
    const Settings &s = test_snapshot();
    ASSERT_EQ(s.tls_site_count, 3);
    EXPECT_EQ(s.tls_sites[0].name_count, 2);
    EXPECT_STREQ(s.tls_sites[0].names[0], "a.test");
    EXPECT_STREQ(s.tls_sites[0].names[1], "*.b.test");
    EXPECT_STREQ(s.tls_sites[0].cert_path, "sc");
    EXPECT_STREQ(s.tls_sites[0].key_path, "sk");
    // A CA alone asks for a certificate; a site that says nothing takes the top level's rules.
    EXPECT_EQ(s.tls_client.mode, TLS_CLIENT_AUTH_REQUIRED);
    EXPECT_STREQ(s.tls_client.ca_path, "top.pem");
    EXPECT_EQ(s.tls_sites[0].client.given, 0);
    EXPECT_EQ(s.tls_sites[1].client.given, 1);
    EXPECT_EQ(s.tls_sites[1].client.mode, TLS_CLIENT_AUTH_NONE);
    EXPECT_EQ(s.tls_sites[2].client.mode, TLS_CLIENT_AUTH_OPTIONAL);
    EXPECT_STREQ(s.tls_sites[2].client.crl_path, "d.crl");
    EXPECT_EQ(s.tls_sni_host_match, 1);
    EXPECT_EQ(s.tls_client_keys, 1);
}

TEST_F(TlsSitesLoad, WithoutTheKeysNothingChanges)
{
    ASSERT_EQ(load(""), 0) << g_err;
    const Settings &s = test_snapshot();
    EXPECT_EQ(s.tls_sites, nullptr);
    EXPECT_EQ(s.tls_site_count, 0);
    EXPECT_EQ(s.tls_client.given, 0);
    EXPECT_EQ(s.tls_sni_host_match, 0);
    EXPECT_EQ(s.tls_client_keys, 0);
}

TEST_F(TlsSitesLoad, EachRefusalHasItsMessage)
{
    std::string sixty_five, thirty_three;
    for (int i = 0; i <= TLS_SITE_MAX; i++)
        sixty_five += (i == 0 ? "" : ",") + site("[\"s" + std::to_string(i) + ".test\"]");
    for (int i = 0; i <= TLS_SITE_NAMES_MAX; i++)
        thirty_three += (i == 0 ? "\"" : ",\"") + std::to_string(i) + ".test\"";
    const struct {
        std::string extra;
        bool tls;
        const char *message;
    } cases[] = {
        {",\"tls_sites\":[]", true, "tls_sites must be an array of 1 to 64 sites"},
        {",\"tls_sites\":{}", true, "tls_sites must be an array of 1 to 64 sites"},
        {",\"tls_sites\":[" + sixty_five + "]", true, "tls_sites must be an array of 1 to 64 sites"},
        {",\"tls_sites\":[" + site("[\"a.test\"]") + "]", false,
         "tls_sites needs tls_cert and tls_key (the certificate for other names)"},
        {",\"tls_sites\":[" + site("[\"a.test\"]") + ",3]", true, "tls_sites[1] must be an object"},
        {",\"tls_sites\":[" + site("[]") + "]", true, "tls_sites[0]: server_names must be a non-empty array of names"},
        {",\"tls_sites\":[{\"tls_cert\":\"c\",\"tls_key\":\"k\"}]", true,
         "tls_sites[0]: server_names must be a non-empty array of names"},
        {",\"tls_sites\":[" + site("\"a.test\"") + "]", true,
         "tls_sites[0]: server_names must be a non-empty array of names"},
        {",\"tls_sites\":[" + site("[" + thirty_three + "]") + "]", true, "tls_sites[0]: more than 32 server_names"},
        {",\"tls_sites\":[" + site("[\"a.test\",\"a..test\"]") + "]", true, "tls_sites[0]: malformed server name a..test"},
        {",\"tls_sites\":[" + site("[\"*.org\"]") + "]", true, "tls_sites[0]: malformed server name *.org"},
        {",\"tls_sites\":[" + site("[7]") + "]", true, "tls_sites[0]: malformed server name 7"},
        {",\"tls_sites\":[" + site("[\"a.test\"]") + "," + site("[\"b.test\",\"A.TEST\"]") + "]", true,
         "tls_sites[1]: server name a.test is listed twice"},
        {",\"tls_sites\":[" + site("[\"a.test\",\"a.test\"]") + "]", true, "tls_sites[0]: server name a.test is listed twice"},
        {",\"tls_sites\":[{\"server_names\":[\"a.test\"],\"tls_cert\":\"c\"}]", true,
         "tls_sites[0]: tls_cert and tls_key required"},
        {",\"tls_sites\":[{\"server_names\":[\"a.test\"],\"tls_cert\":\"\",\"tls_key\":\"k\"}]", true,
         "tls_sites[0]: tls_cert and tls_key required"},
        {",\"tls_sites\":[" + site("[\"a.test\"]", ",\"tls_client_auth\":\"required\"") + "]", true,
         "tls_sites[0]: tls_client_auth needs tls_client_ca"},
        {",\"tls_client_auth\":\"optional\"", true, "tls_client_auth needs tls_client_ca"},
        {",\"tls_client_ca\":\"ca\",\"tls_client_auth\":\"REQUIRED\"", true,
         "tls_client_auth must be required, optional or none"},
        {",\"tls_client_ca\":\"ca\",\"tls_client_auth\":true", true,
         "tls_client_auth must be required, optional or none"},
        {",\"tls_client_crl\":\"crl\"", true, "tls_client_crl needs tls_client_ca"},
        {",\"tls_client_ca\":5", true, "tls_client_ca and tls_client_crl must be file paths"},
        {",\"tls_client_ca\":\"ca\"", false, "tls_client_ca needs TLS (tls_cert)"},
        {",\"tls_sni_host_match\":1", true, "tls_sni_host_match must be true or false"},
        {",\"tls_sni_host_match\":true", true, "tls_sni_host_match needs TLS (tls_cert) and per_request"},
        {",\"tls_sni_host_match\":true,\"per_request\":true", false, "tls_sni_host_match needs TLS (tls_cert) and per_request"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(load(c.extra, c.tls), -1) << c.extra.substr(0, 200);
        EXPECT_STREQ(g_err, c.message) << c.extra.substr(0, 200);
    }
    // false is accepted without per_request: it asks for nothing.
    EXPECT_EQ(load(",\"tls_sni_host_match\":false"), 0) << g_err;
}

}  // namespace
