// The operator's TLS choices, seen from real clients: the suites "tls_ciphersuites" offers, and
// session resumption with "tls_session_tickets".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel_proxy.h"
#include "support/pattern_backend.h"
#include "support/proxy_fixture.h"
#include "support/test_support.h"

namespace {

class TlsOptions : public ProxyRunTest {
protected:
    static PatternBackend backend;
    static TestPki pki;
    static std::string dir;

    static void SetUpTestSuite()
    {
        ASSERT_TRUE(pattern_backend_start(&backend));
        dir = make_temp_dir();
        ASSERT_TRUE(make_test_pki(dir, &pki));
        start_runtime_threads();
    }
    static void TearDownTestSuite()
    {
        pattern_backend_stop(&backend);
        remove_tree(dir);
    }

    // Starts on the ECDSA certificate with extra members in the configuration's root object.
    void start_tls(const std::string &members)
    {
        port = free_port();
        std::string config = tls_config(port, backend.port, pki.ec_cert, pki.ec_key);
        config.insert(config.rfind('}'), "," + members);
        ASSERT_EQ(proxy_start(config.c_str()), 0) << proxy_last_error() << "\n" << config;
    }

    // One openssl s_client handshake with these options; its brief report and the exchange.
    std::string s_client(const std::string &options)
    {
        std::string out;
        run_command("timeout 20 openssl s_client -brief -connect 127.0.0.1:" + std::to_string(port) + " -CAfile '" +
                        pki.ca_cert + "' " + options + " </dev/null 2>&1",
                    &out);
        return out;
    }
};

PatternBackend TlsOptions::backend;
TestPki TlsOptions::pki;
std::string TlsOptions::dir;

// What s_client -brief reports about the session, or "failed" when no handshake completed.
std::string negotiated(const std::string &out)
{
    size_t version = out.find("Protocol version: ");
    size_t suite = out.find("Ciphersuite: ");
    if (version == std::string::npos || suite == std::string::npos)
        return "failed";
    auto line = [&out](size_t from) { return out.substr(from, out.find('\n', from) - from); };
    return line(version + 18) + " " + line(suite + 13);
}

TEST_F(TlsOptions, SuiteListLimitsTheProtocolsAndSuitesAndOrdersTlsTwelve)
{
    const std::string chacha13 = "TLS1-3-CHACHA20-POLY1305-SHA256", aes128_13 = "TLS1-3-AES-128-GCM-SHA256";
    const std::string aes128_12 = "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256";
    const std::string chacha12 = "TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256";
    // s_client's own preference for TLS 1.2: ChaCha20 before AES-128-GCM.
    const std::string prefer_chacha12 = "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256";
    const struct {
        std::vector<std::string> suites;
        std::string client;
        std::string expected;
    } cases[] = {
        // The fast choice: default clients, which would take AES-256-GCM first, get ChaCha20.
        {{chacha13, aes128_13}, "", "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256"},
        {{chacha13, aes128_13}, "-ciphersuites TLS_AES_128_GCM_SHA256", "TLSv1.3 TLS_AES_128_GCM_SHA256"},
        {{chacha13, aes128_13}, "-ciphersuites TLS_AES_256_GCM_SHA384", "failed"},
        // Only TLS 1.3 suites listed: TLS 1.2 is off.
        {{chacha13, aes128_13}, "-tls1_2", "failed"},
        // Only TLS 1.2 suites: TLS 1.3 is off, and in TLS 1.2 the list's order wins.
        {{aes128_12, chacha12}, "-tls1_3", "failed"},
        {{aes128_12, chacha12}, "", "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256"},
        {{aes128_12, chacha12}, prefer_chacha12, "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256"},
        {{chacha12, aes128_12}, prefer_chacha12, "TLSv1.2 ECDHE-ECDSA-CHACHA20-POLY1305"},
        // Both protocols listed: each takes its own.
        {{aes128_13, chacha12}, "", "TLSv1.3 TLS_AES_128_GCM_SHA256"},
        {{aes128_13, chacha12}, "-tls1_2", "TLSv1.2 ECDHE-ECDSA-CHACHA20-POLY1305"},
    };
    for (const auto &c : cases) {
        std::string list;
        for (const std::string &suite : c.suites)
            list += (list.empty() ? "\"" : ",\"") + suite + "\"";
        SCOPED_TRACE(list + " / client " + c.client);
        start_tls("\"tls_ciphersuites\":[" + list + "]");
        std::string out = s_client(c.client);
        EXPECT_EQ(negotiated(out), c.expected) << out;
        proxy_stop();
    }
}

TEST_F(TlsOptions, WithoutASuiteListDefaultClientsGetTheLibraryDefaults)
{
    start_tls("\"unrelated\":0");
    std::string out = s_client("");
    EXPECT_EQ(negotiated(out), "TLSv1.3 TLS_AES_256_GCM_SHA384") << out;
    out = s_client("-tls1_2");
    EXPECT_EQ(negotiated(out).rfind("TLSv1.2 ECDHE-ECDSA-", 0), 0u) << out;
}

}  // namespace
