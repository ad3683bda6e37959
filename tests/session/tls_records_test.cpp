// TLS records on bulk transfers, seen from a client of the test's own that reads every record
// header: relayed bytes leave in full records, with no short record after each full one.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <psa/crypto.h>

#include "quorvel_proxy.h"
#include "support/certificates.h"
#include "support/configs.h"
#include "support/net.h"
#include "support/pattern_backend.h"
#include "support/proxy_fixture.h"

namespace {

constexpr size_t RECORD_HEADER_SIZE = 5;
constexpr unsigned char APPLICATION_DATA = 23;
// Encrypted records this short carry at most a few bytes of payload: an alert, or the one-byte
// tail that a 16384-byte write leaves in TLS 1.3, where a record carries at most 16383.
constexpr size_t TINY_RECORD = 64;

// The client side of one TLS connection whose receive callback also walks the record headers.
struct SniffingClient {
    int fd = -1;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    unsigned char header[RECORD_HEADER_SIZE];
    size_t header_have = 0;
    size_t body_left = 0;
    std::vector<size_t> application_records;   // length of each application-data record
};

void sniff(SniffingClient *c, const unsigned char *bytes, size_t n)
{
    for (size_t i = 0; i < n;) {
        if (c->body_left > 0) {
            size_t take = std::min(c->body_left, n - i);
            c->body_left -= take;
            i += take;
            continue;
        }
        c->header[c->header_have++] = bytes[i++];
        if (c->header_have == RECORD_HEADER_SIZE) {
            c->header_have = 0;
            c->body_left = (size_t)c->header[3] << 8 | c->header[4];
            if (c->header[0] == APPLICATION_DATA)
                c->application_records.push_back(c->body_left);
        }
    }
}

int sniffing_recv(void *context, unsigned char *buf, size_t len)
{
    SniffingClient *c = (SniffingClient *)context;
    ssize_t n = recv(c->fd, buf, len, 0);
    if (n < 0)
        return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    sniff(c, buf, (size_t)n);
    return (int)n;
}

int plain_send(void *context, const unsigned char *buf, size_t len)
{
    ssize_t n = send(((SniffingClient *)context)->fd, buf, len, MSG_NOSIGNAL);
    return n < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)n;
}

// Connects, shakes hands with one protocol version and sends request; false on any failure.
bool sniffing_connect(SniffingClient *c, int port, mbedtls_ssl_protocol_version version, const std::string &request)
{
    mbedtls_entropy_init(&c->entropy);
    mbedtls_ctr_drbg_init(&c->drbg);
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_ssl_init(&c->ssl);
    c->fd = connect_loopback(port);
    if (c->fd == -1)
        return false;
    set_socket_timeout(c->fd, 20000);
    if (psa_crypto_init() != PSA_SUCCESS ||
        mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, nullptr, 0) != 0 ||
        mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return false;
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
    // The records are what this client looks at; the certificate checks are other tests' business.
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_min_tls_version(&c->conf, version);
    mbedtls_ssl_conf_max_tls_version(&c->conf, version);
    if (mbedtls_ssl_setup(&c->ssl, &c->conf) != 0)
        return false;
    mbedtls_ssl_set_bio(&c->ssl, c, plain_send, sniffing_recv, nullptr);
    if (mbedtls_ssl_handshake(&c->ssl) != 0)
        return false;
    for (size_t done = 0; done < request.size();) {
        int n = mbedtls_ssl_write(&c->ssl, (const unsigned char *)request.data() + done, request.size() - done);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Everything until the proxy closes the session.
std::string sniffing_read_all(SniffingClient *c)
{
    std::string out;
    unsigned char buf[16384];
    for (;;) {
        int n = mbedtls_ssl_read(&c->ssl, buf, sizeof buf);
        if (n <= 0)
            return out;
        out.append((const char *)buf, (size_t)n);
    }
}

void sniffing_close(SniffingClient *c)
{
    mbedtls_ssl_free(&c->ssl);
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_ctr_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    if (c->fd != -1)
        close(c->fd);
}

class TlsRecords : public ProxyRunTest {
protected:
    static PatternBackend backend;
    static TestPki pki;

    static void SetUpTestSuite()
    {
        ASSERT_TRUE(pattern_backend_start(&backend));
        ASSERT_TRUE(shared_test_pki(&pki));
        start_runtime_threads();
    }
    static void TearDownTestSuite()
    {
        pattern_backend_stop(&backend);
    }
};

PatternBackend TlsRecords::backend;
TestPki TlsRecords::pki;

TEST_F(TlsRecords, BulkResponsesLeaveInFullRecordsWithoutShortOnesBetween)
{
    port = start_on_free_port([](int free) { return tls_config(free, backend.port, pki.ec_cert, pki.ec_key); });
    ASSERT_NE(port, -1) << proxy_last_error();
    constexpr size_t BODY_SIZE = 4 * 1024 * 1024;
    const struct {
        const char *name;
        mbedtls_ssl_protocol_version version;
    } versions[] = {{"TLS 1.3", MBEDTLS_SSL_VERSION_TLS1_3}, {"TLS 1.2", MBEDTLS_SSL_VERSION_TLS1_2}};
    for (const auto &v : versions) {
        SCOPED_TRACE(v.name);
        SniffingClient client;
        ASSERT_TRUE(sniffing_connect(&client, port, v.version, pattern_request(BODY_SIZE, 7)));
        std::string response = sniffing_read_all(&client);
        EXPECT_EQ(pattern_response_error(response, BODY_SIZE, 7), "");
        size_t tiny = 0, largest = 0;
        for (size_t length : client.application_records) {
            tiny += length < TINY_RECORD;
            largest = std::max(largest, length);
        }
        // A short record after every full one would make a quarter of a thousand here; the end of
        // the stream (close notification) and a chance short read of the backend may make a few.
        EXPECT_LE(tiny, 4u) << client.application_records.size() << " records";
        EXPECT_GE(largest, 16384u);
        EXPECT_LT(client.application_records.size(), BODY_SIZE / 16384 + 64);
        sniffing_close(&client);
    }
}

}  // namespace
