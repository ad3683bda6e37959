// TLS server context at start: every certificate and key problem fails with its message and
// leaves nothing open, a key that does not belong to the certificate included, and each start
// re-reads the files.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include "transport/tls_context.h"
#include "core/proxy_state.h"
#include "quorvel_proxy.h"
#include "support/certificates.h"
#include "support/clock.h"
#include "support/configs.h"
#include "support/counts.h"
#include "support/files.h"
#include "support/net.h"
#include "support/pattern_backend.h"
#include "support/process.h"
#include "support/report.h"

// For a directory the library asks calloc for the size that seeking to its end reports, which
// on ext4 is near 2^63: glibc returns NULL and the library reports an allocation failure, but
// the sanitizers' allocators abort on such a request unless told to behave like glibc.
extern "C" const char *__asan_default_options(void)
{
    return "allocator_may_return_null=1";
}

extern "C" const char *__tsan_default_options(void)
{
    return "allocator_may_return_null=1";
}

namespace {

std::string g_dir;
TestPki g_pki;

std::string code_text(long long result)
{
    char text[32];
    snprintf(text, sizeof text, "(-0x%04x)", (unsigned int)(-result));
    return text;
}

// What the library itself answers for a file, to state the expected message without guessing
// its codes for malformed input.
int library_cert_result(const std::string &path)
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    int result = mbedtls_x509_crt_parse_file(&crt, path.c_str());
    mbedtls_x509_crt_free(&crt);
    return result;
}

int library_key_result(const std::string &path)
{
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context key;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_pk_init(&key);
    int result = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, (const unsigned char *)"oracle", 6);
    if (result == 0)
        result = mbedtls_pk_parse_keyfile(&key, path.c_str(), nullptr, mbedtls_ctr_drbg_random, &drbg);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return result;
}

std::string cert_message(const std::string &path, long long result)
{
    return "cannot load certificate: " + path + " " + code_text(result);
}

std::string key_message(const std::string &path, long long result)
{
    return "cannot load private key: " + path + " " + code_text(result);
}

// curl against the proxy's TLS port, trusting the test CA; returns curl's exit status.
int curl_tls(int port, const std::string &version_options)
{
    return run_command("curl -sS -o /dev/null --max-time 10 " + version_options + " --cacert '" + g_pki.ca_cert +
                       "' https://127.0.0.1:" + std::to_string(port) + "/ 2>/dev/null");
}

// SHA-256 fingerprint line of the certificate the server on port presents, or of a file.
std::string served_fingerprint(int port)
{
    std::string out;
    run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 2>/dev/null",
                &out);
    return out;
}

std::string file_fingerprint(const std::string &path)
{
    std::string out;
    run_command("openssl x509 -in '" + path + "' -noout -fingerprint -sha256", &out);
    return out;
}

class TlsContextTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_dir = make_temp_dir();
        ASSERT_FALSE(g_dir.empty());
        ASSERT_TRUE(shared_test_pki(&g_pki));
        const std::string d = "'" + g_dir + "'";
        // Both ways of protecting a key with a password: PKCS#8 and the traditional PEM header.
        const std::string rsa_key = "'" + g_pki.rsa_key + "'";
        ASSERT_EQ(run_command("openssl pkey -in " + rsa_key + " -aes256 -passout pass:secret -out " + d +
                              "/encrypted-pkcs8.key 2>&1"),
                  0);
        ASSERT_EQ(run_command("openssl rsa -in " + rsa_key + " -aes256 -traditional -passout pass:secret -out " +
                              d + "/encrypted-traditional.key 2>&1"),
                  0);
        ASSERT_EQ(run_command("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + d +
                              "/other-rsa.key 2>&1"),
                  0);
        // A well-formed PEM block whose contents are no certificate.
        const std::string broken = "-----BEGIN CERTIFICATE-----\nMIIBAGp1bmtqdW5ranVua2p1bmtqdW5ranVuaw==\n"
                                   "-----END CERTIFICATE-----\n";
        const std::string good = read_file(g_pki.rsa_cert);
        write_file(g_dir + "/one-bad.pem", good + broken);
        write_file(g_dir + "/two-bad.pem", broken + good + broken);
        write_file(g_dir + "/empty", "");
        std::string noise;
        unsigned int state = 12345;
        for (int i = 0; i < 4096; i++) {
            state = state * 1103515245u + 12345u;
            noise.push_back((char)(state >> 16));
        }
        write_file(g_dir + "/noise", noise);
        mkdir((g_dir + "/a-directory").c_str(), 0755);
        // Open to other users, so that only the two unreadable files below are out of reach. The
        // readable halves are copies here too: the shared PKI may sit under a home folder that
        // other users cannot enter (root's is 0700 on a fresh Debian).
        chmod(g_dir.c_str(), 0755);
        write_file(g_dir + "/readable.pem", good);
        write_file(g_dir + "/readable.key", read_file(g_pki.rsa_key));
        write_file(g_dir + "/unreadable.pem", good);
        write_file(g_dir + "/unreadable.key", read_file(g_pki.rsa_key));
        chmod((g_dir + "/unreadable.pem").c_str(), 0);
        chmod((g_dir + "/unreadable.key").c_str(), 0);
    }

    static void TearDownTestSuite() { remove_tree(g_dir); }

    void SetUp() override { port_ = free_port(); }
    void TearDown() override { proxy_stop(); }

    // Starts with cert and key and expects -1, the message, the proxy idle and nothing open.
    void expect_start_fails(const std::string &config, const std::string &message)
    {
        int fds = open_fd_count();
        EXPECT_EQ(proxy_start(config.c_str()), -1);
        EXPECT_EQ(std::string(proxy_last_error()), message);
        EXPECT_EQ(proxy_status(), 0);
        EXPECT_EQ(open_fd_count(), fds);
        int probe = connect_loopback(port_);
        EXPECT_EQ(probe, -1) << "the main port was left listening";
        if (probe != -1)
            close(probe);
    }

    int port_ = 0;
};

struct FileCase {
    const char *name;
    std::string cert;
    std::string key;
    std::string message;
};

TEST_F(TlsContextTest, CertificateAndKeyProblemsFailWithTheirMessageAndLeaveNothingOpen)
{
    const std::string missing_cert = g_dir + "/no-such-cert.pem";
    const std::string missing_key = g_dir + "/no-such-key.pem";
    const std::string pkcs8 = g_dir + "/encrypted-pkcs8.key";
    const std::string traditional = g_dir + "/encrypted-traditional.key";
    const std::string one_bad = g_dir + "/one-bad.pem";
    const std::string two_bad = g_dir + "/two-bad.pem";
    const std::string empty = g_dir + "/empty";
    const std::string noise = g_dir + "/noise";
    const std::string directory = g_dir + "/a-directory";
    const std::vector<FileCase> cases = {
        {"missing certificate", missing_cert, g_pki.rsa_key,
         "cannot load certificate: " + missing_cert + " (-0x3e00)"},
        {"missing key", g_pki.rsa_cert, missing_key, "cannot load private key: " + missing_key + " (-0x3e00)"},
        {"password-protected PKCS#8 key", g_pki.rsa_cert, pkcs8,
         "cannot load private key: " + pkcs8 + " (-0x3c00)"},
        {"password-protected traditional key", g_pki.rsa_cert, traditional,
         "cannot load private key: " + traditional + " (-0x3c00)"},
        // The parser's count of certificates that did not parse, negated as a 32-bit value.
        {"one of two certificates broken", one_bad, g_pki.rsa_key,
         "cannot load certificate: " + one_bad + " (-0xffffffff)"},
        {"two of three certificates broken", two_bad, g_pki.rsa_key,
         "cannot load certificate: " + two_bad + " (-0xfffffffe)"},
        {"empty certificate file", empty, g_pki.rsa_key, cert_message(empty, library_cert_result(empty))},
        {"noise as certificate", noise, g_pki.rsa_key, cert_message(noise, library_cert_result(noise))},
        {"directory as certificate", directory, g_pki.rsa_key,
         cert_message(directory, library_cert_result(directory))},
        {"empty key file", g_pki.rsa_cert, empty, key_message(empty, library_key_result(empty))},
        {"noise as key", g_pki.rsa_cert, noise, key_message(noise, library_key_result(noise))},
        {"directory as key", g_pki.rsa_cert, directory, key_message(directory, library_key_result(directory))},
        {"certificate given as key", g_pki.rsa_cert, g_pki.rsa_cert,
         key_message(g_pki.rsa_cert, library_key_result(g_pki.rsa_cert))},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        expect_start_fails(tls_config(port_, 1, c.cert, c.key), c.message);
    }
    // The oracle cases must really be failures of the library, or they would test nothing.
    for (const std::string &path : {empty, noise, directory})
        EXPECT_NE(library_cert_result(path), 0) << path;
    for (const std::string &path : {empty, noise, directory, g_pki.rsa_cert})
        EXPECT_NE(library_key_result(path), 0) << path;
}

TEST_F(TlsContextTest, UnreadableFilesFailAsFileErrors)
{
    // Root reads any file; a thread whose file-system identity is another user does not. Only
    // this short-lived thread changes its identity, and proxy_start reads the files on it.
    const std::string cert = g_dir + "/unreadable.pem";
    const std::string key = g_dir + "/unreadable.key";
    struct Case {
        std::string cert, key, message;
    };
    const Case cases[] = {
        {cert, g_dir + "/readable.key", "cannot load certificate: " + cert + " (-0x3e00)"},
        {g_dir + "/readable.pem", key, "cannot load private key: " + key + " (-0x3e00)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        int fds = open_fd_count();
        int result = 0;
        std::string error;
        std::thread starter([&] {
            long previous = syscall(SYS_setfsuid, 65534);
            result = proxy_start(tls_config(port_, 1, c.cert, c.key).c_str());
            error = proxy_last_error();
            syscall(SYS_setfsuid, previous);
        });
        starter.join();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(open_fd_count(), fds);
        proxy_stop();
    }
}

TEST_F(TlsContextTest, KeyIsRequiredWithCertificate)
{
    const std::string cert = g_pki.rsa_cert;
    const std::string route = ",\"routes\":[{\"target_port\":1}]}";
    const std::string head = "{\"listen_port\":" + std::to_string(port_) + ",\"tls_cert\":\"" + cert + "\"";
    for (const std::string &config : {head + route, head + ",\"tls_key\":\"\"" + route}) {
        SCOPED_TRACE(config);
        expect_start_fails(config, "tls_key required when tls_cert is set");
    }
}

TEST_F(TlsContextTest, OverlongMessageIsCutTo511Characters)
{
    // Paths of 500 characters stay whole in the configuration, but the message around them
    // does not fit the error buffer.
    std::string path = g_dir;
    while (path.size() < 500)
        path += "/" + std::string(std::min<size_t>(200, 500 - path.size() - 1), 'p');
    ASSERT_EQ(path.size(), 500u);
    struct Case {
        std::string config, full;
    };
    const Case cases[] = {
        {tls_config(port_, 1, path, g_pki.rsa_key), "cannot load certificate: " + path + " (-0x3e00)"},
        {tls_config(port_, 1, g_pki.rsa_cert, path), "cannot load private key: " + path + " (-0x3e00)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.full.substr(0, 30));
        ASSERT_GT(c.full.size(), 511u);
        expect_start_fails(c.config, c.full.substr(0, 511));
        EXPECT_EQ(strlen(proxy_last_error()), 511u);
    }
}

TEST_F(TlsContextTest, KeyThatDoesNotBelongToTheCertificateFailsTheStart)
{
    const std::string other_rsa = g_dir + "/other-rsa.key";
    struct Case {
        const char *name;
        std::string cert, key;
    };
    const Case mismatched[] = {
        {"RSA certificate, other RSA key", g_pki.rsa_cert, other_rsa},
        {"RSA certificate, ECDSA key", g_pki.rsa_cert, g_pki.ec_key},
        {"ECDSA certificate, RSA key", g_pki.ec_cert, g_pki.rsa_key},
        {"ECDSA certificate, other ECDSA key", g_pki.ec_cert, g_pki.chain_key},
        {"chain whose leaf is not the key's", g_pki.chain_cert, g_pki.ec_key},
    };
    for (const Case &c : mismatched) {
        SCOPED_TRACE(c.name);
        expect_start_fails(tls_config(port_, 1, c.cert, c.key), "conf own cert failed (key/cert mismatch?)");
    }
    // The same files in their own pairs start and handshake, so the failures above are the pairing's.
    const Case matching[] = {
        {"RSA pair", g_pki.rsa_cert, g_pki.rsa_key},
        {"ECDSA pair", g_pki.ec_cert, g_pki.ec_key},
        {"chain and its leaf's key", g_pki.chain_cert, g_pki.chain_key},
    };
    for (const Case &c : matching) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(proxy_start(tls_config(port_, 1, c.cert, c.key).c_str()), 0) << proxy_last_error();
        EXPECT_STREQ(proxy_last_error(), "");
        EXPECT_EQ(curl_tls(port_, "--tlsv1.2 --tls-max 1.2"), 0);
        EXPECT_EQ(curl_tls(port_, "--tlsv1.3"), 0);
        proxy_stop();
    }
}

// The TLS context of the current settings snapshot; nullptr once a stop has freed it.
const TlsContext *running_tls()
{
    return ((const Settings *)atomic_load_ptr(&g.settings))->tls;
}

// An RSA key locks itself for each signature, so handshakes sign with copies of it in turn;
// every copy must be the certificate's key, every handshake must take one, and the stop must
// release them. Other key types sign in parallel as they are and get no copies.
TEST_F(TlsContextTest, RsaKeyCopiesServeHandshakesInTurnAndAreReleasedAtStop)
{
    ASSERT_EQ(proxy_start(tls_config(port_, 1, g_pki.rsa_cert, g_pki.rsa_key).c_str()), 0) << proxy_last_error();
    const TlsSite *tls = &running_tls()->sites[0];
    ASSERT_EQ(tls->key_copy_count, TLS_KEY_COPIES);
    for (int i = 0; i < tls->key_copy_count; i++)
        EXPECT_EQ(mbedtls_pk_check_pair(&tls->cert.pk, &tls->key_copies[i], mbedtls_ctr_drbg_random, &g.drbg), 0)
            << "copy " << i;
    const int handshakes = 4;
    for (int i = 0; i < handshakes; i++)
        EXPECT_EQ(curl_tls(port_, i % 2 == 0 ? "--tlsv1.2 --tls-max 1.2" : "--tlsv1.3"), 0) << "handshake " << i;
    EXPECT_EQ(atomic_load_u32(&tls->next_key_copy), (uint32_t)handshakes);
    proxy_stop();
    EXPECT_EQ(running_tls(), nullptr);
    EXPECT_EQ(g.random_ready, 0);

    ASSERT_EQ(proxy_start(tls_config(port_, 1, g_pki.ec_cert, g_pki.ec_key).c_str()), 0) << proxy_last_error();
    EXPECT_EQ(running_tls()->sites[0].key_copy_count, 0);
    EXPECT_EQ(curl_tls(port_, "--tlsv1.3"), 0);
}

TEST_F(TlsContextTest, RestartReadsReplacedCertificate)
{
    const std::string cert = g_dir + "/live.pem";
    const std::string key = g_dir + "/live.key";
    write_file(cert, read_file(g_pki.rsa_cert));
    write_file(key, read_file(g_pki.rsa_key));
    const std::string config = tls_config(port_, 1, cert, key);
    ASSERT_EQ(proxy_start(config.c_str()), 0) << proxy_last_error();
    std::string first = served_fingerprint(port_);
    EXPECT_EQ(first, file_fingerprint(g_pki.rsa_cert));

    // Replaced while running: nothing reloads until the next start.
    write_file(cert, read_file(g_pki.ec_cert));
    write_file(key, read_file(g_pki.ec_key));
    EXPECT_EQ(served_fingerprint(port_), first);

    proxy_stop();
    ASSERT_EQ(proxy_start(config.c_str()), 0) << proxy_last_error();
    EXPECT_EQ(served_fingerprint(port_), file_fingerprint(g_pki.ec_cert));
    EXPECT_EQ(curl_tls(port_, "--tlsv1.3"), 0);
    EXPECT_NE(first, file_fingerprint(g_pki.ec_cert));
}

// A reload re-reads certificate and key: the next handshake presents the new certificate, while
// a download that began under the old one goes on to its last byte. A reload whose key file is
// missing changes nothing.
TEST_F(TlsContextTest, ReloadServesTheRotatedCertificateWhileATransferGoesOn)
{
    PatternBackend backend;
    ASSERT_TRUE(pattern_backend_start(&backend));
    const std::string cert = g_dir + "/rotated.pem";
    const std::string key = g_dir + "/rotated.key";
    write_file(cert, read_file(g_pki.rsa_cert));
    write_file(key, read_file(g_pki.rsa_key));
    const std::string config = tls_config(port_, backend.port, cert, key);
    ASSERT_EQ(proxy_start(config.c_str()), 0) << proxy_last_error();
    const std::string first = served_fingerprint(port_);
    ASSERT_EQ(first, file_fingerprint(g_pki.rsa_cert));

    // About two seconds of download, slowed by the client.
    const size_t size = 8u << 20;
    const std::string out = g_dir + "/download";
    int curl_status = -1;
    std::thread download([&] {
        curl_status = run_command("curl -sS --max-time 60 --limit-rate 4M --cacert '" + g_pki.ca_cert + "' -o '" +
                                  out + "' https://127.0.0.1:" + std::to_string(port_) + "/pattern/" +
                                  std::to_string(size) + "/3 2>&1");
    });
    long long until = now_ms() + 10000;
    struct stat info = {};
    while ((stat(out.c_str(), &info) != 0 || info.st_size == 0) && now_ms() < until)
        usleep(10000);
    EXPECT_GT(info.st_size, 0) << "the download did not begin";

    // Only the download is open now, so that the report can be compared whole.
    ASSERT_TRUE(wait_status_number("active_connections", 1, 3000));
    const std::string report = proxy_runtime_status();
    const std::string missing_key = tls_config(port_, backend.port, cert, g_dir + "/missing.key");
    EXPECT_EQ(proxy_reload(missing_key.c_str()), -1);
    EXPECT_EQ(std::string(proxy_last_error()), key_message(g_dir + "/missing.key", -0x3e00));
    EXPECT_EQ(std::string(proxy_runtime_status()), report);
    EXPECT_EQ(served_fingerprint(port_), first);

    write_file(cert, read_file(g_pki.ec_cert));
    write_file(key, read_file(g_pki.ec_key));
    ASSERT_EQ(proxy_reload(config.c_str()), 0) << proxy_last_error();
    EXPECT_EQ(served_fingerprint(port_), file_fingerprint(g_pki.ec_cert));
    EXPECT_EQ(curl_tls(port_, "--tlsv1.2 --tls-max 1.2"), 0);

    stat(out.c_str(), &info);
    EXPECT_LT((size_t)info.st_size, size) << "the download was over before the reload";
    download.join();
    EXPECT_EQ(curl_status, 0);
    EXPECT_TRUE(read_file(out) == pattern_body(size, 3)) << "the download arrived changed";
    proxy_stop();
    pattern_backend_stop(&backend);
}

}  // namespace
