// Tests of the TLS keys of the configuration: what "tls_ciphersuites" and "tls_session_tickets"
// store, and each way they are refused.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <mbedtls/ssl_ciphersuites.h>

#include "config/config_load.h"
#include "config/suite_list.h"
#include "core/proxy_state.h"
#include "support/record_access.h"
#include "transport/tls_context.h"

namespace {

// Passes small JSON configurations to config_load and compares its return value, the stored suite
// numbers or ticket flag, and the text in g_err. The suite cases go through load(), which writes
// the result into the snapshot, and stored() reads it back from there. The snapshot and g_err
// outlive a single test, so SetUp resets both, and the table loops reset again before each entry.
// The last test needs no configuration and calls suite_is_tls13 directly.
class TlsKeys : public ::testing::Test {
protected:
    // Output buffers that config_load requires; no test here looks at what lands in them.
    char cert[CONFIG_PATH_SIZE];
    char key[CONFIG_PATH_SIZE];

    void SetUp() override
    {
        clear_record();
        g_err[0] = '\0';
    }

    // The argument is pasted in as raw JSON, not as a quoted string, so a case can pass an array,
    // an object or a bare string. The other members stay valid, which leaves the suite value as
    // the only reason for a -1.
    int load(const std::string &suites)
    {
        std::string text = "{\"listen_port\":1,\"tls_cert\":\"c\",\"tls_key\":\"k\",\"tls_ciphersuites\":" + suites +
                           ",\"routes\":[{\"target_port\":2}]}";
        return config_load(text.c_str(), &test_snapshot(), cert, key);
    }

    std::vector<int> stored() const
    {
        std::vector<int> out;
        // The list ends at the first 0, so an empty list gives an empty vector; without that
        // terminator the loop would run past the array.
        for (const int *suite = test_snapshot().tls_suites; *suite != 0; suite++)
            out.push_back(*suite);
        return out;
    }
};

TEST_F(TlsKeys, NamesAreStoredAsSuiteNumbersInTheirOrder)
{
    const struct {
        const char *list;
        std::vector<int> suites;
    } cases[] = {
        {"[\"TLS1-3-CHACHA20-POLY1305-SHA256\",\"TLS1-3-AES-128-GCM-SHA256\"]",
         {MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256, MBEDTLS_TLS1_3_AES_128_GCM_SHA256}},
        {"[\"TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256\",\"TLS1-3-AES-256-GCM-SHA384\"]",
         {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, MBEDTLS_TLS1_3_AES_256_GCM_SHA384}},
        // Repeats are the library's business: it offers each suite once.
        {"[\"TLS1-3-AES-128-GCM-SHA256\",\"TLS1-3-AES-128-GCM-SHA256\"]",
         {MBEDTLS_TLS1_3_AES_128_GCM_SHA256, MBEDTLS_TLS1_3_AES_128_GCM_SHA256}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        clear_record();
        ASSERT_EQ(load(c.list), 0) << g_err;
        EXPECT_EQ(stored(), c.suites);
        // The routes member follows the suite array in the text, so a count of 1 shows that
        // parsing went on correctly after it.
        EXPECT_EQ(test_snapshot().route_count, 1);
    }
}

TEST_F(TlsKeys, AbsentKeyKeepsTheLibraryDefaults)
{
    // Spelled out here because load() always writes the tls_ciphersuites key.
    const char text[] = "{\"listen_port\":1,\"tls_cert\":\"c\",\"tls_key\":\"k\",\"routes\":[{\"target_port\":2}]}";
    ASSERT_EQ(config_load(text, &test_snapshot(), cert, key), 0);
    EXPECT_EQ(test_snapshot().tls_suites[0], 0);
}

TEST_F(TlsKeys, EachRefusalHasItsMessage)
{
    std::string sixty_five = "[";
    // The bound is inclusive, so this writes TLS_SUITE_MAX + 1 names: with a maximum of 64, i runs
    // from 0 to 64 and gives 65, one too many. Only the first name has no comma before it.
    for (int i = 0; i <= TLS_SUITE_MAX; i++)
        sixty_five += std::string(i ? "," : "") + "\"TLS1-3-AES-128-GCM-SHA256\"";
    sixty_five += "]";
    const struct {
        std::string list;
        const char *message;
    } cases[] = {
        {"\"TLS1-3-AES-128-GCM-SHA256\"", "tls_ciphersuites must be an array of suite names"},
        {"{\"a\":1}", "tls_ciphersuites must be an array of suite names"},
        {"[\"TLS1-3-AES-128-GCM-SHA256\",7]", "tls_ciphersuites must be an array of suite names"},
        {"[[\"TLS1-3-AES-128-GCM-SHA256\"]]", "tls_ciphersuites must be an array of suite names"},
        {"[]", "tls_ciphersuites names no suite"},
        // The IANA name, a name in the wrong case, and an empty one are no Mbed TLS names.
        {"[\"TLS_AES_128_GCM_SHA256\"]", "tls_ciphersuites: unknown suite TLS_AES_128_GCM_SHA256"},
        {"[\"TLS1-3-AES-128-GCM-SHA256\",\"tls1-3-aes-256-gcm-sha384\"]",
         "tls_ciphersuites: unknown suite tls1-3-aes-256-gcm-sha384"},
        {"[\"\"]", "tls_ciphersuites: unknown suite "},
        {sixty_five, "tls_ciphersuites: more than 64 suites"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        clear_record();
        // Several neighbouring cases expect the same message, so one left over from the case
        // before could hide a refusal that set none.
        g_err[0] = '\0';
        EXPECT_EQ(load(c.list), -1);
        EXPECT_STREQ(g_err, c.message);
    }
}

TEST_F(TlsKeys, SessionTicketsTakeTrueOrFalseOnly)
{
    const struct {
        const char *value;
        int result;
        // A refused value leaves 0, the same as "false"; only the result and the message tell the
        // two apart.
        int32_t stored;
    } cases[] = {
        {"true", 0, 1}, {"false", 0, 0}, {"1", -1, 0}, {"\"true\"", -1, 0}, {"null", -1, 0},
        {"True", -1, 0}, {"truex", -1, 0}, {"[true]", -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        clear_record();
        g_err[0] = '\0';
        // No certificate or key is given, so the "true" case also shows that the flag is accepted
        // without them.
        std::string text = std::string("{\"listen_port\":1,\"tls_session_tickets\":") + c.value +
                           ",\"routes\":[{\"target_port\":2}]}";
        EXPECT_EQ(config_load(text.c_str(), &test_snapshot(), cert, key), c.result);
        EXPECT_EQ(test_snapshot().tls_session_tickets, c.stored);
        EXPECT_STREQ(g_err, c.result == 0 ? "" : "tls_session_tickets must be true or false");
    }
}

TEST(SuiteIsTls13, TellsTheTwoProtocolsSuitesApart)
{
    const int tls13[] = {MBEDTLS_TLS1_3_AES_128_GCM_SHA256, MBEDTLS_TLS1_3_AES_256_GCM_SHA384,
                         MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256};
    // The first two share their cipher and hash with suites in the TLS 1.3 list, so the answer
    // cannot come from the cipher alone.
    const int tls12[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256, MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
                         MBEDTLS_TLS_RSA_WITH_AES_128_CBC_SHA};
    for (int suite : tls13)
        EXPECT_TRUE(suite_is_tls13(suite)) << suite;
    for (int suite : tls12)
        EXPECT_FALSE(suite_is_tls13(suite)) << suite;
}

}  // namespace
