// The TLS client stream's handshake on its non-blocking calls: each flight of the server leaves in
// one send, and a handshake that fails still sends its alert. A SOCK_SEQPACKET pair keeps every
// send a message of its own, so the client's side counts the sends.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include "quorvel_proxy.h"
#include "support/certificates.h"
#include "support/configs.h"
#include "support/proxy_fixture.h"
#include "transport/client_stream.h"
#include "transport/settings_snapshot.h"
#include "transport/tls_context.h"

namespace {

// The test's client: Mbed TLS over its end of the pair, counting the messages the server sent.
struct TestClient {
    int fd;
    int messages;
    std::string pending;        // received, not yet taken by the library
};

int client_send(void *context, const unsigned char *buf, size_t len)
{
    ssize_t n = send(((TestClient *)context)->fd, buf, len, MSG_NOSIGNAL);
    return n < 0 ? MBEDTLS_ERR_SSL_WANT_WRITE : (int)n;
}

int client_recv(void *context, unsigned char *buf, size_t len)
{
    TestClient *client = (TestClient *)context;
    if (client->pending.empty()) {
        char message[65536];
        ssize_t n = recv(client->fd, message, sizeof message, MSG_DONTWAIT);
        if (n <= 0)
            return n == 0 ? MBEDTLS_ERR_SSL_CONN_EOF : MBEDTLS_ERR_SSL_WANT_READ;
        client->messages++;
        client->pending.assign(message, (size_t)n);
    }
    size_t taken = len < client->pending.size() ? len : client->pending.size();
    memcpy(buf, client->pending.data(), taken);
    client->pending.erase(0, taken);
    return (int)taken;
}

class ClientStreamTest : public ProxyRunTest {
protected:
    static void SetUpTestSuite()
    {
        start_runtime_threads();
        ASSERT_TRUE(shared_test_pki(&pki));
    }

    void SetUp() override
    {
        ProxyRunTest::SetUp();
        // A running proxy's snapshot gives the server configuration its sessions use.
        port = start_on_free_port([](int free) { return tls_config(free, 1, pki.ec_cert, pki.ec_key); });
        ASSERT_NE(port, -1) << proxy_last_error();
        settings = settings_acquire();
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        ASSERT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
        mbedtls_ssl_config_init(&client_config);
        ASSERT_EQ(mbedtls_ssl_config_defaults(&client_config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                              MBEDTLS_SSL_PRESET_DEFAULT),
                  0);
        mbedtls_ssl_conf_rng(&client_config, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_authmode(&client_config, MBEDTLS_SSL_VERIFY_NONE);
    }

    void TearDown() override
    {
        session_end();
        mbedtls_ssl_config_free(&client_config);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        if (settings != nullptr)
            settings_release(settings);
        ProxyRunTest::TearDown();
    }

    // A new pair with a server stream on one end and the client's session on the other.
    void session_begin()
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair), 0);
        memset(&server, 0, sizeof server);
        server.is_tls = 1;
        server.fd = pair[0];
        server.read_ahead = read_ahead;
        ASSERT_TRUE(client_stream_setup_tls(&server, &settings->tls->config));
        client = {pair[1], 0, std::string()};
        mbedtls_ssl_init(&client_ssl);
        open = true;
    }

    void session_end()
    {
        if (!open)
            return;
        mbedtls_ssl_free(&client_ssl);
        client_stream_release(&server);
        close(pair[0]);
        close(pair[1]);
        open = false;
    }

    // Steps both sides until the server's handshake ends or neither can go on; the server's
    // outcome, and the client's last result in *client_result.
    long handshake(int *client_result)
    {
        session_begin();
        EXPECT_EQ(mbedtls_ssl_setup(&client_ssl, &client_config), 0);
        mbedtls_ssl_set_bio(&client_ssl, &client, client_send, client_recv, nullptr);
        long outcome = CLIENT_RETRY;
        *client_result = MBEDTLS_ERR_SSL_WANT_READ;
        // Each round moves at least one side by a flight; a dozen rounds are far more than any
        // handshake takes.
        for (int round = 0; round < 12; round++) {
            if (*client_result == MBEDTLS_ERR_SSL_WANT_READ || *client_result == MBEDTLS_ERR_SSL_WANT_WRITE)
                *client_result = mbedtls_ssl_handshake(&client_ssl);
            do
                outcome = client_handshake_step(&server);
            while (outcome == CLIENT_HANDSHAKE_STEPPED);
            if (outcome != CLIENT_RETRY)
                break;
        }
        if (*client_result == MBEDTLS_ERR_SSL_WANT_READ)
            *client_result = mbedtls_ssl_handshake(&client_ssl);
        return outcome;
    }

    static TestPki pki;
    bool open = false;
    Settings *settings = nullptr;
    int pair[2] = {-1, -1};
    unsigned char read_ahead[TLS_READ_AHEAD_SIZE];
    ClientStream server;
    TestClient client;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config client_config;
    mbedtls_ssl_context client_ssl;
};

TestPki ClientStreamTest::pki;

TEST_F(ClientStreamTest, EachFlightOfTheServerLeavesInOneSend)
{
    // TLS 1.3: ServerHello to Finished in one flight. TLS 1.2: ServerHello to ServerHelloDone,
    // then ChangeCipherSpec and Finished.
    struct Case {
        const char *name;
        mbedtls_ssl_protocol_version version;
        int flights;
    };
    for (const Case &c : {Case{"TLS 1.3", MBEDTLS_SSL_VERSION_TLS1_3, 1}, Case{"TLS 1.2", MBEDTLS_SSL_VERSION_TLS1_2, 2}}) {
        SCOPED_TRACE(c.name);
        session_end();
        mbedtls_ssl_conf_min_tls_version(&client_config, c.version);
        mbedtls_ssl_conf_max_tls_version(&client_config, c.version);
        int client_result = 0;
        ASSERT_EQ(handshake(&client_result), CLIENT_HANDSHAKE_DONE);
        EXPECT_EQ(client_result, 0);
        EXPECT_EQ(client.messages, c.flights);
        // The session works both ways after it.
        ASSERT_EQ(mbedtls_ssl_write(&client_ssl, (const unsigned char *)"ping", 4), 4);
        char got[16];
        EXPECT_EQ(client_read_now(&server, got, sizeof got), 4);
        EXPECT_EQ(client_write_now(&server, "pong", 4), 4);
        unsigned char answer[16];
        EXPECT_EQ(mbedtls_ssl_read(&client_ssl, answer, sizeof answer), 4);
    }
}

// The alert that ends a failed handshake is not held back with the flight it would have joined.
TEST_F(ClientStreamTest, AHandshakeThatFailsStillSendsItsAlert)
{
    // A suite that needs a pre-shared key, which the server never has.
    static const int PSK_ONLY[] = {MBEDTLS_TLS_PSK_WITH_AES_128_GCM_SHA256, 0};
    mbedtls_ssl_conf_max_tls_version(&client_config, MBEDTLS_SSL_VERSION_TLS1_2);
    mbedtls_ssl_conf_ciphersuites(&client_config, PSK_ONLY);
    static const unsigned char IDENTITY[] = "id", KEY[] = "0123456789abcdef";
    ASSERT_EQ(mbedtls_ssl_conf_psk(&client_config, KEY, sizeof KEY - 1, IDENTITY, sizeof IDENTITY - 1), 0);
    int client_result = 0;
    EXPECT_EQ(handshake(&client_result), CLIENT_END);
    EXPECT_EQ(client_result, MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE);
    EXPECT_EQ(client.messages, 1);
}

}  // namespace
