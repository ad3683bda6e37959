// Several sites on one TLS port, seen from real clients: the certificate each name gets, tickets
// kept to their site, client certificates and what the backend learns of them, 421 for a Host of
// another site, and reloads that rotate a site's certificate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvel_proxy.h"
#include "support/clock.h"
#include "support/configs.h"
#include "support/files.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/scripted_backend.h"

namespace {

std::string g_pki;     // the folder make_site_pki.sh filled
std::string g_client;  // sites_client.py

std::string pki(const std::string &file)
{
    return g_pki + "/" + file;
}

// The backend answers every request with the head it received as the body, so a client sees
// exactly which lines the proxy forwarded.
Scripted echo_head(const std::string &head)
{
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) + "\r\n\r\n" + head, true};
}

struct Site {
    std::vector<std::string> names;
    std::string cert;    // file base name in the PKI folder: NAME.pem and NAME.key
    std::string client;  // members added to the site object, "" for none
};

std::string site_json(const Site &site)
{
    std::string names;
    for (const std::string &name : site.names)
        names += (names.empty() ? "\"" : ",\"") + name + "\"";
    return "{\"server_names\":[" + names + "],\"tls_cert\":\"" + pki(site.cert + ".pem") + "\",\"tls_key\":\"" +
           pki(site.cert + ".key") + "\"" + (site.client.empty() ? "" : "," + site.client) + "}";
}

// The three sites of the tests: RSA, ECDSA with two names, an ECDSA wildcard.
std::vector<Site> three_sites(const std::string &b_client = "")
{
    return {{{"a.test"}, "a", ""}, {{"b.test", "b2.test"}, "b", b_client}, {{"*.c.test"}, "c", ""}};
}

class TlsSites : public ProxyRunTest {
protected:
    static void SetUpTestSuite()
    {
        ProxyRunTest::SetUpTestSuite();
        if (g_pki.empty()) {
            g_pki = make_temp_dir();
            ASSERT_EQ(run_command("bash '" + support_file_path("make_site_pki.sh") + "' '" + g_pki + "' 2>&1"), 0);
            g_client = support_file_path("sites_client.py");
        }
    }

    void SetUp() override
    {
        ASSERT_TRUE(script_start(&backend, echo_head));
        ProxyRunTest::SetUp();
    }
    void TearDown() override
    {
        ProxyRunTest::TearDown();
        script_stop(&backend);
    }

    std::string config(int listen, const std::vector<Site> &sites, const std::string &extra)
    {
        std::string list;
        for (const Site &site : sites)
            list += (list.empty() ? "" : ",") + site_json(site);
        return engine_config("{\"listen_port\":" + std::to_string(listen) + ",\"tls_cert\":\"" + pki("default.pem") +
                             "\",\"tls_key\":\"" + pki("default.key") + "\"" +
                             (sites.empty() ? "" : ",\"tls_sites\":[" + list + "]") + extra +
                             ",\"routes\":[{\"target_port\":" + std::to_string(backend.port) + "}]}");
    }

    void start_sites(const std::vector<Site> &sites, const std::string &extra = "")
    {
        port = start_on_free_port([&](int free) { return config(free, sites, extra); });
        ASSERT_NE(port, -1) << proxy_last_error();
    }

    // The subject line of the certificate served to a client that sends name ("" for none).
    std::string served_subject(const std::string &name, const std::string &version)
    {
        std::string out;
        run_command("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + version + " " +
                        (name.empty() ? "-noservername" : "-servername " + name) +
                        " </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null",
                    &out);
        return out;
    }

    // curl to name mapped to the loopback, checking the certificate against the sites' CA; the
    // status and body, or "" when the exchange failed.
    std::string curl(const std::string &name, const std::string &options = "")
    {
        std::string out;
        std::string p = std::to_string(port);
        int status = run_command("timeout 20 curl -sS --max-time 15 --cacert '" + pki("ca.pem") + "' --resolve " +
                                     name + ":" + p + ":127.0.0.1 " + options + " -w '\\n%{http_code}' https://" + name +
                                     ":" + p + "/ 2>/dev/null",
                                 &out);
        return status == 0 ? out : "";
    }

    std::string resume(const std::string &version, const std::string &first, const std::string &second,
                       const std::string &cert = "")
    {
        std::string out;
        run_command("timeout 60 python3 '" + g_client + "' resume " + std::to_string(port) + " '" + pki("ca.pem") +
                        "' " + version + " " + first + " " + second +
                        (cert.empty() ? "" : " '" + pki(cert + ".pem") + "' '" + pki(cert + ".key") + "'") + " 2>&1",
                    &out);
        return out;
    }

    ScriptBackend backend;
};

// Each listed name gets its site's certificate, in any case and in both TLS versions; no name,
// an unknown one and names a wildcard does not cover get the default certificate.
TEST_F(TlsSites, EachNameGetsItsSiteCertificateAndOtherNamesTheDefault)
{
    start_sites(three_sites());
    struct Case {
        std::string name;
        std::string subject;
    } cases[] = {
        {"a.test", "a site"},     {"B.Test", "b site"},       {"b2.test", "b site"},   {"x.c.test", "c site"},
        {"X-Y.C.TEST", "c site"}, {"c.test", "default site"}, {"a.b.c.test", "default site"},
        {"unknown.test", "default site"}, {"", "default site"},
    };
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        for (const Case &c : cases)
            EXPECT_EQ(served_subject(c.name, version), "subject=CN = " + c.subject + "\n") << c.name << " " << version;
    }
    // curl checks the name against the certificate it got.
    for (const char *name : {"a.test", "b.test", "b2.test", "www.c.test"}) {
        for (const char *version : {"--tlsv1.2 --tls-max 1.2", "--tlsv1.3"}) {
            std::string out = curl(name, version);
            EXPECT_EQ(out.substr(out.size() < 3 ? 0 : out.size() - 3), "200") << name << " " << version << ": " << out;
        }
    }
}

// A ticket resumes a session only on the site that issued it: offered under another site it
// gives a full handshake with that site's certificate. Pairs of the same key type, so that the
// library could resume the suite if the proxy let it.
TEST_F(TlsSites, ATicketResumesOnlyOnTheSiteThatIssuedIt)
{
    start_sites(three_sites(), ",\"tls_session_tickets\":true");
    struct Case {
        std::string first;
        std::string second;
        bool reused;
    } cases[] = {
        {"a.test", "a.test", true},     {"b.test", "b2.test", true},   {"x.c.test", "y.c.test", true},
        {"b.test", "x.c.test", false},  {"x.c.test", "b.test", false}, {"a.test", "localhost", false},
        {"localhost", "a.test", false}, {"localhost", "localhost", true},
    };
    for (const char *version : {"1.2", "1.3"}) {
        for (const Case &c : cases) {
            std::string out = resume(version, c.first, c.second);
            EXPECT_NE(out.find("first HTTP/1.1 200 OK\n"), std::string::npos) << out;
            std::string want = std::string("second HTTP/1.1 200 OK reused=") + (c.reused ? "True" : "False");
            EXPECT_NE(out.find(want), std::string::npos) << version << " " << c.first << " -> " << c.second << ": " << out;
        }
    }
}

}  // namespace
