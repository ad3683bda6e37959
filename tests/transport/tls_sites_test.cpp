// Several sites on one TLS port, seen from real clients: the certificate each name gets, tickets
// kept to their site, client certificates and what the backend learns of them, 421 for a Host of
// another site, and reloads that rotate a site's certificate.
#include <gtest/gtest.h>

#include <ctype.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvel_proxy.h"
#include "support/clock.h"
#include "support/configs.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/net.h"
#include "support/pattern_backend.h"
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
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) + "\r\nConnection: close\r\n\r\n" + head,
            true};
}

// The status curl printed after the body (see TlsSites::curl).
std::string status_of(const std::string &out)
{
    return out.substr(out.size() < 3 ? 0 : out.size() - 3);
}

struct Site {
    std::vector<std::string> names;
    std::string cert;    // file base name in the PKI folder: NAME.pem and NAME.key
    std::string client;  // members added to the site object, "" for none
    std::string key;     // another base name for the key file; "" for the certificate's
};

std::string site_json(const Site &site)
{
    std::string names;
    for (const std::string &name : site.names)
        names += (names.empty() ? "\"" : ",\"") + name + "\"";
    return "{\"server_names\":[" + names + "],\"tls_cert\":\"" + pki(site.cert + ".pem") + "\",\"tls_key\":\"" +
           pki((site.key.empty() ? site.cert : site.key) + ".key") + "\"" + (site.client.empty() ? "" : "," + site.client) + "}";
}

// The three sites of the tests: RSA, ECDSA with two names, an ECDSA wildcard.
std::vector<Site> three_sites(const std::string &b_client = "")
{
    return {{{"a.test"}, "a", "", ""}, {{"b.test", "b2.test"}, "b", b_client, ""}, {{"*.c.test"}, "c", "", ""}};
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

    std::string config(int listen, const std::vector<Site> &sites, const std::string &extra, int target = 0)
    {
        std::string list;
        for (const Site &site : sites)
            list += (list.empty() ? "" : ",") + site_json(site);
        return engine_config("{\"listen_port\":" + std::to_string(listen) + ",\"tls_cert\":\"" + pki("default.pem") +
                             "\",\"tls_key\":\"" + pki("default.key") + "\"" +
                             (sites.empty() ? "" : ",\"tls_sites\":[" + list + "]") + extra +
                             ",\"routes\":[{\"target_port\":" + std::to_string(target != 0 ? target : backend.port) + "}]}");
    }

    void start_sites(const std::vector<Site> &sites, const std::string &extra = "", int target = 0)
    {
        port = start_on_free_port([&](int free) { return config(free, sites, extra, target); });
        ASSERT_NE(port, -1) << proxy_last_error();
    }

    // The SHA-256 fingerprint line of the certificate served to a client that sends name, or of a file.
    std::string served_fingerprint(const std::string &name)
    {
        std::string out;
        run_command("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " + name +
                        " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null",
                    &out);
        return out;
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

    // curl to name mapped to the loopback, checking the certificate against the sites' CA: the
    // body and then the status, or what curl said when the exchange failed.
    std::string curl(const std::string &name, const std::string &options = "")
    {
        std::string out;
        std::string p = std::to_string(port);
        int status = run_command("timeout 20 curl -sS --max-time 15 --cacert '" + pki("ca.pem") + "' --resolve " +
                                     name + ":" + p + ":127.0.0.1 " + options + " -w '\\n%{http_code}' https://" + name +
                                     ":" + p + "/ 2>&1",
                                 &out);
        return status == 0 ? out : "curl exit " + std::to_string(status) + ": " + out;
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
            EXPECT_EQ(status_of(out), "200") << name << " " << version << ": " << out;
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

// What openssl says of a client certificate: its subject in RFC 2253 text (which RFC 4514
// follows) and its SHA-256 fingerprint in lower-case hex.
void certificate_facts(const std::string &cert, std::string *subject, std::string *sha256)
{
    std::string out;
    run_command("openssl x509 -in '" + pki(cert + ".pem") + "' -noout -subject -nameopt RFC2253", &out);
    *subject = out.substr(out.find('=') + 1, out.size() - out.find('=') - 2);
    run_command("openssl x509 -in '" + pki(cert + ".pem") + "' -noout -fingerprint -sha256", &out);
    sha256->clear();
    for (char c : out.substr(out.find('=') + 1))
        if (isxdigit((unsigned char)c))
            sha256->push_back((char)tolower((unsigned char)c));
}

// Lines of the echoed head that are one of the two client-certificate fields, in any case.
int cert_lines(const std::string &head)
{
    int count = 0;
    std::string lower = head;
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    for (const char *name : {"\r\nx-client-cert-subject:", "\r\nx-client-cert-sha256:"})
        for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + 1))
            count++;
    return count;
}

// Each client certificate gets its site's outcome: a required one refuses a client without a
// valid certificate, an optional one lets a client without one through unnamed, a certificate
// that fails (expired, of another CA, revoked where the site has the CRL) is refused in either
// mode. The backend gets the verified subject and fingerprint, and never a client's own lines.
TEST_F(TlsSites, ClientCertificatesGetTheOutcomeOfTheirSitesMode)
{
    std::vector<Site> sites = three_sites(",\"tls_client_ca\":\"" + pki("client-ca.pem") +
                                          "\",\"tls_client_auth\":\"required\",\"tls_client_crl\":\"" +
                                          pki("client-crl.pem") + "\"");
    sites[0].client = "\"tls_client_ca\":\"" + pki("client-ca.pem") + "\",\"tls_client_auth\":\"optional\"";
    start_sites(sites, ",\"per_request\":true");
    enum Outcome { REFUSED, ANONYMOUS, VERIFIED };
    struct Case {
        std::string name;
        std::string cert;  // "" for none
        Outcome outcome;
    } cases[] = {
        {"b.test", "", REFUSED},          {"b.test", "client", VERIFIED}, {"b.test", "expired", REFUSED},
        {"b.test", "other", REFUSED},     {"b.test", "revoked", REFUSED}, {"a.test", "", ANONYMOUS},
        {"a.test", "client", VERIFIED},   {"a.test", "expired", REFUSED}, {"a.test", "other", REFUSED},
        // The CRL is b's: a does not know the certificate is revoked.
        {"a.test", "revoked", VERIFIED},  {"x.c.test", "client", ANONYMOUS}, {"127.0.0.1", "client", ANONYMOUS},
    };
    const std::string forged = " -H 'X-Client-Cert-Subject: CN=forged' -H 'x-client-cert-sha256: forged'"
                               " -H 'X-Client-Cert-Subject-Extra: kept'";
    for (const char *version : {"--tlsv1.2 --tls-max 1.2", "--tlsv1.3"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name + " " + (c.cert.empty() ? "no certificate" : c.cert) + " " + version);
            std::string options = std::string(version) + forged;
            if (!c.cert.empty())
                options += " --cert '" + pki(c.cert + ".pem") + "' --key '" + pki(c.cert + ".key") + "'";
            std::string out = curl(c.name, options);
            if (c.outcome == REFUSED) {
                EXPECT_NE(status_of(out), "200") << out;
                continue;
            }
            ASSERT_EQ(status_of(out), "200") << out;
            EXPECT_EQ(out.find("forged"), std::string::npos) << out;
            // Only the two fields are the proxy's; one that merely begins like them passes.
            EXPECT_NE(out.find("\r\nX-Client-Cert-Subject-Extra: kept\r\n"), std::string::npos) << out;
            if (c.outcome == ANONYMOUS) {
                EXPECT_EQ(cert_lines(out), 0) << out;
                continue;
            }
            std::string subject, sha256;
            certificate_facts(c.cert, &subject, &sha256);
            EXPECT_EQ(cert_lines(out), 2) << out;
            EXPECT_NE(out.find("\r\nX-Client-Cert-Subject: " + subject + "\r\n"), std::string::npos) << subject << "\n" << out;
            EXPECT_NE(out.find("\r\nX-Client-Cert-Sha256: " + sha256 + "\r\n"), std::string::npos) << sha256 << "\n" << out;
        }
    }
}

// A session of a site that asks for no certificate never opens one that requires it, whichever
// TLS version; and a site that checks certificates verifies one on every connection.
TEST_F(TlsSites, NoSessionResumesIntoASiteThatRequiresACertificate)
{
    start_sites(three_sites(",\"tls_client_ca\":\"" + pki("client-ca.pem") + "\",\"tls_client_auth\":\"required\""),
                ",\"tls_session_tickets\":true");
    for (const char *version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        std::string out = resume(version, "x.c.test", "b.test");
        EXPECT_NE(out.find("first HTTP/1.1 200 OK\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("second HTTP/1.1 200"), std::string::npos) << out;
        out = resume(version, "x.c.test", "b.test", "client");
        EXPECT_NE(out.find("second HTTP/1.1 200 OK reused=False"), std::string::npos) << out;
        out = resume(version, "b.test", "b2.test", "client");
        EXPECT_NE(out.find("first HTTP/1.1 200 OK\n"), std::string::npos) << out;
        EXPECT_NE(out.find("second HTTP/1.1 200 OK reused=False"), std::string::npos) << out;
    }
}

// With tls_sni_host_match a request for a host of another site than the one the handshake chose
// gets 421 and never reaches the backend; names no site lists belong to the default site.
TEST_F(TlsSites, AHostOfAnotherSiteGets421WithTheKey)
{
    for (bool match : {true, false}) {
        SCOPED_TRACE(match ? "tls_sni_host_match" : "without the key");
        start_sites(three_sites(), std::string(",\"per_request\":true") + (match ? ",\"tls_sni_host_match\":true" : ""));
        struct Case {
            std::string name;
            std::string host;
            bool misdirected;
        } cases[] = {
            {"a.test", "a.test", false},      {"a.test", "A.TEST:443", false},  {"a.test", "b.test", true},
            {"b.test", "b2.test", false},     {"x.c.test", "y.c.test", false},  {"x.c.test", "b.test", true},
            {"x.c.test", "elsewhere.example", true}, {"127.0.0.1", "elsewhere.example", false},
            {"127.0.0.1", "a.test", true},
        };
        for (const Case &c : cases) {
            size_t before = script_requests(&backend).size();
            std::string out = curl(c.name, "-H 'Host: " + c.host + "'");
            std::string status = status_of(out);
            EXPECT_EQ(status, match && c.misdirected ? "421" : "200") << c.name << " Host " << c.host << ": " << out;
            EXPECT_EQ(script_requests(&backend).size(), before + (match && c.misdirected ? 0 : 1)) << c.name << " " << c.host;
        }
        proxy_stop();
    }
}

// A reload that rotates one site's certificate: new handshakes get the new one at once, while
// a download on a connection set up before goes on to its last byte.
TEST_F(TlsSites, AReloadRotatesASiteCertificateWhileADownloadFinishes)
{
    PatternBackend patterns;
    ASSERT_TRUE(pattern_backend_start(&patterns));
    start_sites(three_sites(), "", patterns.port);
    std::string rotated_print = [&] {
        std::string out;
        run_command("openssl x509 -in '" + pki("a2.pem") + "' -noout -fingerprint -sha256", &out);
        return out;
    }();
    const std::string before = served_fingerprint("a.test");
    ASSERT_NE(before, "");
    ASSERT_NE(before, rotated_print);

    const size_t size = 12000000;
    const std::string download = make_temp_dir();
    std::string p = std::to_string(port);
    int curl_status = -1;
    std::thread client([&] {
        curl_status = run_command("timeout 60 curl -sS --limit-rate 3M --cacert '" + pki("ca.pem") + "' --resolve a.test:" +
                                  p + ":127.0.0.1 -o '" + download + "/body' https://a.test:" + p + "/pattern/" +
                                  std::to_string(size) + "/7 2>&1");
    });
    // The download is under way before the reload.
    bool started = false;
    for (long long end = now_ms() + 10000; !started && now_ms() < end; usleep(20000))
        started = read_file(download + "/body").size() > 1000000;
    EXPECT_TRUE(started);
    std::vector<Site> rotated = three_sites();
    rotated[0].cert = "a2";
    EXPECT_EQ(proxy_reload(config(port, rotated, "", patterns.port).c_str()), 0) << proxy_last_error();
    EXPECT_EQ(served_fingerprint("a.test"), rotated_print);
    EXPECT_NE(served_fingerprint("b.test"), rotated_print);
    client.join();
    EXPECT_EQ(curl_status, 0);
    std::string body = read_file(download + "/body");
    EXPECT_EQ(body.size(), size);
    EXPECT_EQ(sha256_hex(body), sha256_hex(pattern_body(size, 7)));
    remove_tree(download);
    proxy_stop();
    pattern_backend_stop(&patterns);
}

// Each site's files are checked at start as the top-level pair is, with the site's number in
// the message; a reload that names a broken site fails whole and leaves the sites as they were.
TEST_F(TlsSites, EachSiteFileIsCheckedAtStartAndAtReload)
{
    struct Case {
        Site broken;         // put in place of site b
        std::string extra;
        std::string message;
    } cases[] = {
        {{{"b.test"}, "missing", "", ""}, "", "tls_sites[1]: cannot load certificate: " + pki("missing.pem") + " (-0x3e00)"},
        {{{"b.test"}, "b", "", "missing"}, "", "tls_sites[1]: cannot load private key: " + pki("missing.key") + " (-0x3e00)"},
        {{{"b.test"}, "b", "", "a"}, "", "tls_sites[1]: key/cert mismatch"},
        {{{"b.test"}, "b", "\"tls_client_ca\":\"" + pki("missing.pem") + "\"", ""}, "",
         "tls_sites[1]: cannot load tls_client_ca: " + pki("missing.pem") + " (-0x3e00)"},
        {{{"b.test"}, "b", "\"tls_client_ca\":\"" + pki("client-ca.pem") + "\",\"tls_client_crl\":\"" + pki("b.key") + "\"", ""},
         "", "tls_sites[1]: cannot load tls_client_crl: " + pki("b.key")},
        {{{"b.test"}, "c", "", ""}, ",\"tls_ciphersuites\":[\"TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256\"]",
         "tls_sites[1]: tls_ciphersuites: no suite usable with the certificate's EC key"},
    };
    for (const Case &c : cases) {
        std::vector<Site> sites = three_sites();
        sites[1] = c.broken;
        int free = free_port();
        EXPECT_EQ(proxy_start(config(free, sites, c.extra).c_str()), -1);
        std::string error = proxy_last_error();
        EXPECT_EQ(error.substr(0, c.message.size()), c.message) << error;
    }
    start_sites(three_sites());
    const std::string before = served_subject("b.test", "");
    std::vector<Site> sites = three_sites();
    sites[1] = cases[2].broken;
    EXPECT_EQ(proxy_reload(config(port, sites, "").c_str()), -1);
    EXPECT_STREQ(proxy_last_error(), "tls_sites[1]: key/cert mismatch");
    EXPECT_EQ(served_subject("b.test", ""), before);
    EXPECT_EQ(before, "subject=CN = b site\n");
}

// The SHA-256 of a certificate's public key, base64: what Chromium's SPKI list names.
std::string spki_hash(const std::string &cert)
{
    std::string out;
    run_command("openssl x509 -in '" + pki(cert + ".pem") + "' -pubkey -noout | openssl pkey -pubin -outform der | "
                "openssl dgst -sha256 -binary | base64",
                &out);
    return out.substr(0, out.find('\n'));
}

// Headless Chromium with the site names mapped to the loopback, trusting one certificate only
// (by its key): a page loads only over that very certificate. With tls_sni_host_match every
// request also proves that the name Chromium sent in its handshake is its page's.
TEST_F(TlsSites, ChromiumGetsEachPageOverItsOwnCertificate)
{
    ASSERT_EQ(run_command("command -v chromium >/dev/null"), 0) << "chromium is not installed (scripts/install-deps.sh)";
    start_sites(three_sites(), ",\"per_request\":true,\"tls_sni_host_match\":true");
    const std::string profiles = make_temp_dir();
    struct Case {
        std::string name;
        std::string trusted;  // the one certificate Chromium accepts
        bool loads;
    } cases[] = {
        {"a.test", "a", true},
        {"b2.test", "b", true},
        {"www.c.test", "c", true},
        // The check has teeth: a page whose own certificate is not the trusted one does not load.
        {"a.test", "b", false},
    };
    const std::string p = std::to_string(port);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + " trusting " + c.trusted);
        std::string command = "timeout 90 chromium --headless --disable-gpu --disable-quic --no-first-run "
                              "--disable-background-networking --disable-component-update --disable-sync "
                              "--host-resolver-rules='MAP a.test 127.0.0.1, MAP b2.test 127.0.0.1, MAP www.c.test "
                              "127.0.0.1' --ignore-certificate-errors-spki-list=" +
                              spki_hash(c.trusted) + " --user-data-dir='" + profiles + "/" + c.name + "-" + c.trusted +
                              "' ";
        // Chromium's sandbox needs user namespaces: root's Chromium never has them.
        if (geteuid() == 0 || run_command("unshare --user true 2>/dev/null") != 0)
            command += "--no-sandbox ";
        std::string dom;
        run_command(command + "--dump-dom 'https://" + c.name + ":" + p + "/page' 2>/dev/null", &dom);
        const std::string seen = "GET /page HTTP/1.1\nHost: " + c.name + ":" + p;
        if (c.loads)
            EXPECT_NE(dom.find(seen), std::string::npos) << dom.substr(0, 2000);
        else
            EXPECT_EQ(dom.find("Host: "), std::string::npos) << dom.substr(0, 2000);
    }
    remove_tree(profiles);
}

// The bytes of the TLS 1.2 ticket the proxy issues to openssl for name, as hex; "" when none came.
std::string issued_ticket(int port, const std::string &name, const std::string &dir)
{
    std::string out;
    run_command("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -servername " + name +
                    " -tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256 -sess_out '" + dir + "/session.pem' </dev/null "
                    ">/dev/null 2>&1; openssl sess_id -in '" + dir + "/session.pem' -noout -text 2>/dev/null",
                &out);
    // The ticket is a hex dump under its heading: "0000 - 01 02 ... 0f   text", one line per 16 bytes.
    size_t at = out.find("TLS session ticket:");
    std::string hex;
    for (size_t line = out.find('\n', at); at != std::string::npos && line != std::string::npos;) {
        size_t end = out.find('\n', line + 1);
        std::string text = out.substr(line + 1, end == std::string::npos ? std::string::npos : end - line - 1);
        size_t dash = text.find(" - ");
        if (dash == std::string::npos)
            break;
        for (size_t i = dash + 3; i + 1 < text.size() && i < dash + 3 + 16 * 3; i += 3) {
            if (!isxdigit((unsigned char)text[i]) || !isxdigit((unsigned char)text[i + 1]))
                break;
            hex += text.substr(i, 2);
        }
        line = end;
    }
    return hex;
}

// TLS 1.2 puts the extensions in the client's order, and the library reads a ticket where it
// finds it: before the server name, the proxy cannot yet know the site, so a ticket of another
// site offered there must end the handshake; after the name it gives a full one. A ticket of the
// same site resumes in either place, which shows the hand-made hello could resume at all.
TEST_F(TlsSites, ATicketBeforeTheNameOfAnotherSiteEndsTheHandshake)
{
    start_sites(three_sites(), ",\"tls_session_tickets\":true");
    const std::string dir = make_temp_dir();
    const std::string ticket = issued_ticket(port, "x.c.test", dir);
    ASSERT_GT(ticket.size(), 64u) << ticket;
    const struct {
        const char *name;
        const char *order;
        const char *verdict;
    } cases[] = {
        {"b.test", "before", "refused"},
        {"b.test", "after", "full"},
        {"y.c.test", "before", "resumed"},
        {"y.c.test", "after", "resumed"},
    };
    for (const auto &c : cases) {
        std::string out;
        run_command("timeout 20 python3 '" + support_file_path("sites_hello.py") + "' " + std::to_string(port) + " " +
                        c.name + " " + ticket + " " + c.order + " 2>&1",
                    &out);
        EXPECT_EQ(out, std::string(c.verdict) + "\n") << c.name << " ticket " << c.order << " the name";
    }
    remove_tree(dir);
}

// After a TLS 1.3 HelloRetryRequest the second hello must name the same site as the first: one
// that names another ends the handshake, so no site's rules can be carried into another's.
TEST_F(TlsSites, ASecondHelloThatNamesAnotherSiteEndsTheHandshake)
{
    start_sites(three_sites(",\"tls_client_ca\":\"" + pki("client-ca.pem") + "\",\"tls_client_auth\":\"required\""));
    const struct {
        const char *first;
        const char *second;
        const char *verdict;
    } cases[] = {
        {"a.test", "a.test", "continued"},
        {"x.c.test", "y.c.test", "continued"},
        {"a.test", "b.test", "refused"},
        {"b.test", "a.test", "refused"},
        {"unknown.test", "b.test", "refused"},
    };
    for (const auto &c : cases) {
        std::string out;
        run_command("timeout 20 python3 '" + support_file_path("sites_hello.py") + "' " + std::to_string(port) +
                        " retry " + c.first + " " + c.second + " 2>&1",
                    &out);
        EXPECT_EQ(out, std::string("retry\n") + c.verdict + "\n") << c.first << " then " << c.second;
    }
}

// HTTP/2 (the event engine only): every stream is held to its connection's site as a request
// of HTTP/1.1 is, and its client-certificate lines are the proxy's too. curl reuses one
// connection for both URLs, as browsers do across the names a certificate covers.
TEST_F(TlsSites, EachHttp2StreamIsHeldToItsConnectionsSite)
{
    if (engine_workers() == 0)
        GTEST_SKIP() << "HTTP/2 is the event engine's";
    std::vector<Site> sites = three_sites();
    sites[2].client = "\"tls_client_ca\":\"" + pki("client-ca.pem") + "\",\"tls_client_auth\":\"optional\"";
    start_sites(sites, ",\"per_request\":true,\"http2\":true,\"tls_sni_host_match\":true");
    const std::string p = std::to_string(port);
    // The options of each URL, repeated after --next; the connection stays curl's to reuse.
    const std::string common = "--http2 --max-time 15 --cacert '" + pki("ca.pem") + "' --resolve x.c.test:" + p +
                               ":127.0.0.1 --cert '" + pki("client.pem") + "' --key '" + pki("client.key") +
                               "' -w '\\n%{http_version} %{http_code} %{num_connects}\\n' ";
    std::string out;
    int status = run_command("timeout 20 curl -sS " + common + "-H 'X-Client-Cert-Subject: CN=forged' https://x.c.test:" +
                                 p + "/one --next " + common + "-H 'Host: b.test' https://x.c.test:" + p + "/two 2>&1",
                             &out);
    ASSERT_EQ(status, 0) << out;
    std::string subject, sha256;
    certificate_facts("client", &subject, &sha256);
    // The first stream reaches the backend with the proxy's lines; the second, for a host of
    // another site, gets 421 over the same connection.
    EXPECT_NE(out.find("\n2 200 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n2 421 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nX-Client-Cert-Subject: " + subject + "\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("forged"), std::string::npos) << out;
    EXPECT_EQ(script_requests(&backend).size(), 1u);
}

}  // namespace
