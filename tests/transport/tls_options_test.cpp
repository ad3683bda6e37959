// The operator's TLS choices, seen from real clients: the suites "tls_ciphersuites" offers, and
// session resumption with "tls_session_tickets".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvel_proxy.h"
#include "support/certificates.h"
#include "support/configs.h"
#include "support/files.h"
#include "support/net.h"
#include "support/pattern_backend.h"
#include "support/process.h"
#include "support/proxy_fixture.h"

namespace {

// Many clients at once, each making a full handshake and then resuming its session several
// times, on its own thread; prints "resumed N of M" and "errors K".
const char RESUMING_CLIENTS[] = R"PY(
import socket, ssl, sys, threading
port, ca, version, clients, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
ctx = ssl.create_default_context(cafile=ca)
ctx.minimum_version = ctx.maximum_version = getattr(ssl.TLSVersion, 'TLSv' + version.replace('.', '_'))
lock = threading.Lock()
counts = {'resumed': 0, 'tries': 0, 'errors': 0}

def exchange(session):
    with socket.create_connection(('127.0.0.1', port), timeout=30) as raw:
        with ctx.wrap_socket(raw, server_hostname='localhost', session=session) as s:
            s.sendall(b'GET /pattern/20000/3 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n')
            data = b''
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            if not data.startswith(b'HTTP/1.1 200') or len(data) < 20000:
                raise ValueError('short answer')
            return s.session, s.session_reused

def client():
    try:
        session, _ = exchange(None)
        for _ in range(rounds):
            session, reused = exchange(session)
            with lock:
                counts['tries'] += 1
                counts['resumed'] += reused
    except Exception as error:
        with lock:
            counts['errors'] += 1
        print('error', repr(error), file=sys.stderr)

threads = [threading.Thread(target=client) for _ in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print('resumed %d of %d' % (counts['resumed'], counts['tries']))
print('errors %d' % counts['errors'])
)PY";

class TlsOptions : public ProxyRunTest {
protected:
    static PatternBackend backend;
    static TestPki pki;
    static std::string dir;

    static void SetUpTestSuite()
    {
        ASSERT_TRUE(pattern_backend_start(&backend));
        dir = make_temp_dir();
        ASSERT_TRUE(shared_test_pki(&pki));
        write_file(dir + "/resuming_clients.py", RESUMING_CLIENTS);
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
        std::string config;
        port = start_on_free_port([&](int free) {
            config = tls_config(free, backend.port, pki.ec_cert, pki.ec_key);
            return config.insert(config.rfind('}'), "," + members);
        });
        ASSERT_NE(port, -1) << proxy_last_error() << "\n" << config;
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

    // A full handshake that saves its session to file, or one that offers the saved session.
    // The request and the pause let a TLS 1.3 ticket arrive before the session is saved.
    std::string s_client_session(const std::string &version, const std::string &how, const std::string &file)
    {
        std::string out;
        run_command("{ printf 'GET /pattern/100/1 HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n'; sleep 0.3; } | "
                    "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile '" +
                        pki.ca_cert + "' " + version + " " + how + " '" + file + "' 2>&1",
                    &out);
        return out;
    }

    // Whether a connection that offers the session saved by a full handshake is resumed.
    bool resumes(const std::string &version)
    {
        const std::string file = dir + "/session" + version;
        std::string out = s_client_session(version, "-sess_out", file);
        EXPECT_NE(out.find("New, TLSv"), std::string::npos) << out;
        out = s_client_session(version, "-sess_in", file);
        EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
        return out.find("Reused, TLSv") != std::string::npos;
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

// A list must leave a suite that the key can serve; one that leaves none fails the start, where
// it would otherwise start and then fail every handshake. Where a suite fits, the start succeeds
// and a client that asks for that suite gets it.
TEST_F(TlsOptions, SuiteListWithoutASuiteForTheKeyFailsTheStart)
{
    const std::string ecdsa12 = "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256", ecdhe_rsa12 = "TLS-ECDHE-RSA-WITH-AES-128-GCM-SHA256";
    const std::string rsa12 = "TLS-RSA-WITH-AES-128-GCM-SHA256", dhe_rsa12 = "TLS-DHE-RSA-WITH-AES-128-GCM-SHA256";
    const std::string psk12 = "TLS-PSK-WITH-AES-128-GCM-SHA256", aes128_13 = "TLS1-3-AES-128-GCM-SHA256";
    const struct {
        bool rsa_key;
        std::vector<std::string> suites;
        std::string error;  // "" when the start succeeds
        std::string client; // with a start: the client's offer, and what it must get
        std::string expected;
    } cases[] = {
        {false, {ecdhe_rsa12, rsa12, dhe_rsa12}, "tls_ciphersuites: no suite usable with the certificate's EC key", "", ""},
        {false, {psk12}, "tls_ciphersuites: no suite usable with the certificate's EC key", "", ""},
        {true, {ecdsa12, psk12}, "tls_ciphersuites: no suite usable with the certificate's RSA key", "", ""},
        // One fitting suite is enough; the others are offered to nobody. (The RSA row asks for an
        // ECDHE suite: some OpenSSL builds of the client side no longer offer finite-field DHE.)
        {false, {ecdhe_rsa12, ecdsa12}, "", "-tls1_2", "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256"},
        {true, {ecdsa12, ecdhe_rsa12}, "", "-tls1_2", "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"},
        {true, {rsa12}, "", "-tls1_2 -cipher AES128-GCM-SHA256", "TLSv1.2 AES128-GCM-SHA256"},
        // TLS 1.3 suites leave the key to the signature algorithms: any key fits.
        {false, {ecdhe_rsa12, aes128_13}, "", "", "TLSv1.3 TLS_AES_128_GCM_SHA256"},
        {true, {ecdsa12, aes128_13}, "", "", "TLSv1.3 TLS_AES_128_GCM_SHA256"},
    };
    for (const auto &c : cases) {
        std::string list;
        for (const std::string &suite : c.suites)
            list += (list.empty() ? "\"" : ",\"") + suite + "\"";
        SCOPED_TRACE(std::string(c.rsa_key ? "RSA key, " : "EC key, ") + list);
        port = free_port();
        std::string config = tls_config(port, backend.port, c.rsa_key ? pki.rsa_cert : pki.ec_cert,
                                        c.rsa_key ? pki.rsa_key : pki.ec_key);
        config.insert(config.rfind('}'), ",\"tls_ciphersuites\":[" + list + "]");
        const int result = proxy_start(config.c_str());
        if (!c.error.empty()) {
            EXPECT_EQ(result, -1);
            EXPECT_STREQ(proxy_last_error(), c.error.c_str());
            EXPECT_EQ(proxy_status(), 0);
            // Nothing was opened: the port can be bound at once.
            EXPECT_TRUE(port_is_free(port));
            continue;
        }
        ASSERT_EQ(result, 0) << proxy_last_error();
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

TEST_F(TlsOptions, SessionsResumeByTicketOnlyWhenTicketsAreOn)
{
    const struct {
        const char *members;
        bool resumed;
    } cases[] = {
        {"\"tls_session_tickets\":true", true},
        {"\"tls_session_tickets\":false", false},
        {"\"unrelated\":0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.members);
        start_tls(c.members);
        for (const char *version : {"-tls1_2", "-tls1_3"}) {
            SCOPED_TRACE(version);
            EXPECT_EQ(resumes(version), c.resumed);
        }
        proxy_stop();
    }
}

TEST_F(TlsOptions, TicketKeysAreNewAtEveryStart)
{
    start_tls("\"tls_session_tickets\":true");
    const std::string file = dir + "/restart-session";
    for (const char *version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        std::string out = s_client_session(version, "-sess_out", file);
        ASSERT_NE(out.find("New, TLSv"), std::string::npos) << out;
        proxy_stop();
        start_tls("\"tls_session_tickets\":true");
        // The ticket was sealed with the keys of the run before, which the stop wiped.
        out = s_client_session(version, "-sess_in", file);
        EXPECT_NE(out.find("New, TLSv"), std::string::npos) << out;
        EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
    }
}

// Times the text occurs in out.
size_t occurrences(const std::string &out, const std::string &text)
{
    size_t count = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
        count++;
    return count;
}

// TLS 1.3 only: curl turns TLS 1.2 tickets off in its OpenSSL build and resumes TLS 1.2 sessions
// by their ID alone, which would need a session cache on the server.
TEST_F(TlsOptions, CurlResumesItsTlsThirteenSessionOnItsNextConnection)
{
    const struct {
        const char *members;
        size_t certificates;   // a full handshake sends the certificate, a resumed one does not
    } cases[] = {{"\"tls_session_tickets\":true", 1}, {"\"tls_session_tickets\":false", 2}};
    const std::string first = dir + "/curl-1", second = dir + "/curl-2";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.members);
        start_tls(c.members);
        const std::string url = "https://localhost:" + std::to_string(port) + "/pattern/100/";
        // The backend closes each connection after its answer, so the second URL needs a new one.
        std::string out;
        EXPECT_EQ(run_command("curl -sS -v --max-time 20 --tlsv1.3 --cacert '" + pki.ca_cert + "' --resolve localhost:" +
                                  std::to_string(port) + ":127.0.0.1 -o '" + first + "' " + url + "1 -o '" + second +
                                  "' " + url + "2 2>&1",
                              &out),
                  0)
            << out;
        EXPECT_EQ(occurrences(out, "(IN), TLS handshake, Certificate (11)"), c.certificates) << out;
        EXPECT_EQ(read_file(first), pattern_body(100, 1));
        EXPECT_EQ(read_file(second), pattern_body(100, 2));
        proxy_stop();
    }
}

TEST_F(TlsOptions, ManyClientsResumeAtOnce)
{
    start_tls("\"tls_session_tickets\":true");
    for (const char *version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        std::string out;
        EXPECT_EQ(run_command("timeout 120 python3 '" + dir + "/resuming_clients.py' " + std::to_string(port) + " '" +
                                  pki.ca_cert + "' " + version + " 48 4 2>&1",
                              &out),
                  0)
            << out;
        EXPECT_NE(out.find("resumed 192 of 192"), std::string::npos) << out;
        EXPECT_NE(out.find("errors 0"), std::string::npos) << out;
    }
}

}  // namespace

// A TLS 1.2 client that asks to renegotiate (s_client's "R" command) is refused with the
// no_renegotiation alert, which s_client reports and ends the connection on. The library's
// advisories found memory disclosure and use-after-free in renegotiation.
TEST_F(TlsOptions, RenegotiationIsRefused)
{
    start_tls("\"tls_session_tickets\":true");
    std::string out;
    run_command("{ printf 'R\\n'; sleep 1; printf 'GET /pattern/100/1 HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n'; "
                "sleep 1; } | timeout 20 openssl s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(port) +
                    " -CAfile '" + pki.ca_cert + "' 2>&1",
                &out);
    EXPECT_NE(out.find("RENEGOTIATING"), std::string::npos) << out;
    EXPECT_NE(out.find("no renegotiation"), std::string::npos) << out;
    proxy_stop();
}

// A client offering early data on a resumed TLS 1.3 session: the session resumes, the early
// data is not taken (the library is built without it), and the request after it is answered.
TEST_F(TlsOptions, EarlyDataIsNeverAccepted)
{
    start_tls("\"tls_session_tickets\":true");
    const std::string session = dir + "/early_session", early = dir + "/early_data";
    write_file(early, "GET /pattern/100/1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string out = s_client_session("-tls1_3", "-sess_out", session);
    ASSERT_NE(out.find("New, TLSv1.3"), std::string::npos) << out;
    out = s_client_session("-tls1_3", "-early_data '" + early + "' -sess_in", session);
    EXPECT_NE(out.find("Reused, TLSv1.3"), std::string::npos) << out;
    EXPECT_EQ(out.find("Early data was accepted"), std::string::npos) << out;
    EXPECT_TRUE(out.find("Early data was rejected") != std::string::npos ||
                out.find("Early data was not sent") != std::string::npos)
        << out;
    EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
    proxy_stop();
}
