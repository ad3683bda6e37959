// listen_address and both address families end to end: which clients reach the listener, the
// X-Forwarded-For they produce, IPv6 backends in both modes, IPv6 Host literals in routing and
// the redirect, the refusal of a bad address and the default left as it was.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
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
#include "support/proxy_fixture.h"
#include "support/report.h"

namespace {

const char OK_ANSWER[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
const char NO_IPV6[] = "this machine has no IPv6 loopback (::1 cannot be bound)";

// A port free on every address of both families where there are both, so that no listen address
// of a test finds it taken.
int free_port_everywhere(void)
{
    return ipv6_loopback_available() ? free_port_on("::") : free_port();
}

// keys (JSON members, each followed by a comma) put in front of a configuration's own members.
std::string with_keys(const std::string &config, const std::string &keys)
{
    return "{" + keys + config.substr(1);
}

// The address text of the local end of a connected socket, as a backend would print it.
std::string local_address_text(int fd)
{
    sockaddr_storage local = {};
    socklen_t length = sizeof local;
    char text[INET6_ADDRSTRLEN] = "";
    if (getsockname(fd, (sockaddr *)&local, &length) != 0)
        return "";
    if (local.ss_family == AF_INET)
        inet_ntop(AF_INET, &((sockaddr_in *)&local)->sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &((sockaddr_in6 *)&local)->sin6_addr, text, sizeof text);
    return text;
}

// Sends request on client, takes the forwarded head at the backend, answers it and returns the
// head; the client's answer goes to *answer.
std::string pass_one_request(int client, int backend_listener, const std::string &request, std::string *answer)
{
    if (!send_text(client, request))
        return "client send failed";
    int backend = accept_timeout(backend_listener, 5000);
    if (backend == -1)
        return "backend saw no connection";
    std::string head = recv_until(backend, "\r\n\r\n");
    send_text(backend, OK_ANSWER);
    close(backend);
    recv_to_close(client, answer);
    return head;
}

// The head a backend gets for a request with Host and "Connection: close", which the per-request
// mode drops as a hop-by-hop line.
std::string forwarded_head(const std::string &request_line, const std::string &host, const std::string &peer,
                           const std::string &proto, bool per_request = false)
{
    return request_line + "Host: " + host + (per_request ? "" : "\r\nConnection: close") + "\r\nX-Forwarded-For: " + peer +
           "\r\nX-Forwarded-Proto: " + proto + "\r\nX-Forwarded-Host: " + host + "\r\n\r\n";
}

// ---- Which clients reach which listen address ----

struct ListenCase {
    const char *name;
    const char *listen_address;              // nullptr: the key left out
    std::vector<const char *> reached;       // client addresses that get through
    std::vector<const char *> refused;       // client addresses whose connect is refused
    bool needs_ipv6;
};

class ListenAddress : public ProxyRunTest, public ::testing::WithParamInterface<ListenCase> {};

TEST_P(ListenAddress, ServesExactlyTheAddressesItIsBoundTo)
{
    const ListenCase &c = GetParam();
    bool ipv6 = ipv6_loopback_available();
    if (c.needs_ipv6 && !ipv6)
        GTEST_SKIP() << NO_IPV6;
    int backend_port = 0;
    int backend_listener = listen_loopback(8, &backend_port);
    ASSERT_NE(backend_listener, -1);
    port = free_port_everywhere();
    std::string config = routes_config(port, {{"", "/", backend_port, ""}});
    if (c.listen_address != nullptr)
        config = with_keys(config, std::string("\"listen_address\":\"") + c.listen_address + "\",");
    ASSERT_EQ(proxy_start(config.c_str()), 0) << proxy_last_error();

    for (const char *ip : c.reached) {
        SCOPED_TRACE(ip);
        int client = connect_to(ip, port);
        ASSERT_NE(client, -1) << strerror(errno);
        // An IPv4 client shows as dotted IPv4 also on an IPv6 socket.
        std::string peer = local_address_text(client);
        std::string answer;
        EXPECT_EQ(pass_one_request(client, backend_listener, "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                                   &answer),
                  forwarded_head("GET /x HTTP/1.1\r\n", "h", peer, "http"));
        EXPECT_EQ(answer, OK_ANSWER);
        close(client);
    }
    for (const char *ip : c.refused) {
        SCOPED_TRACE(ip);
        if (strchr(ip, ':') != nullptr && !ipv6) {
            printf("not tried: %s (%s)\n", ip, NO_IPV6);
            continue;
        }
        int client = connect_to(ip, port);
        EXPECT_EQ(client, -1);
        EXPECT_EQ(errno, ECONNREFUSED) << strerror(errno);
        if (client != -1)
            close(client);
    }
    std::string report = proxy_runtime_status();
    EXPECT_EQ(report.find("\"listen_address\"") != std::string::npos, c.listen_address != nullptr) << report;
    close(backend_listener);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenAddress,
    ::testing::Values(ListenCase{"Default", nullptr, {"127.0.0.1", "127.0.0.2"}, {"::1"}, false},
                      ListenCase{"AllIpv4", "0.0.0.0", {"127.0.0.1", "127.0.0.2"}, {"::1"}, false},
                      ListenCase{"Ipv4Loopback", "127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}, false},
                      ListenCase{"Ipv6Loopback", "::1", {"::1"}, {"127.0.0.1"}, true},
                      ListenCase{"BothFamilies", "::", {"127.0.0.1", "::1", "127.0.0.2"}, {}, true}),
    [](const ::testing::TestParamInfo<ListenCase> &info) { return std::string(info.param.name); });

// ---- A bad address fails the start ----

class ListenAddressRefused : public ProxyRunTest {};

TEST_F(ListenAddressRefused, TextsThatAreNoAddressFailTheStartAndLeaveNothingOpen)
{
    const char *values[] = {"\"localhost\"", "\"127.0.0.256\"", "\"[::1]\"", "\"::1%lo\"", "\"127.0.0.1:80\"",
                            "\"\"", "\" 127.0.0.1\"", "8080", "true", "[\"::1\"]",
                            "\"0000:0000:0000:0000:0000:0000:0000:0000:0000\""};
    for (const char *value : values) {
        SCOPED_TRACE(value);
        port = free_port_everywhere();
        std::string config = with_keys(plain_config(port, 9), std::string("\"listen_address\":") + value + ",");
        EXPECT_EQ(proxy_start(config.c_str()), -1);
        EXPECT_STREQ(proxy_last_error(), "listen_address must be an IPv4 or IPv6 address");
        EXPECT_EQ(proxy_status(), 0);
    }
    // An address, but none of this machine's.
    port = free_port_everywhere();
    std::string config = with_keys(plain_config(port, 9), "\"listen_address\":\"203.0.113.7\",");
    EXPECT_EQ(proxy_start(config.c_str()), -1);
    EXPECT_STREQ(proxy_last_error(), "listen_address 203.0.113.7 is not an address of this machine");
}

// ---- IPv6 backends and IPv6 Host literals, in both modes ----

class Ipv6Backend : public ProxyRunTest, public ::testing::WithParamInterface<bool> {};

// Route 0 names the literal host and an IPv6 backend; route 1 takes any other host to a port
// where nothing listens, so a wrong host split shows as a 502 instead of the backend's answer.
TEST_P(Ipv6Backend, LiteralHostReachesTheIpv6BackendAndTheReportShowsIt)
{
    if (!ipv6_loopback_available())
        GTEST_SKIP() << NO_IPV6;
    int backend_port = 0;
    int backend_listener = listen_on("::1", 8, &backend_port);
    ASSERT_NE(backend_listener, -1);
    port = free_port_everywhere();
    std::string config = routes_config(port, {{"[::1]", "/", backend_port, "::1"}, {"", "/", 1, ""}});
    if (GetParam())
        config = with_keys(config, "\"per_request\":true,");
    ASSERT_EQ(proxy_start(config.c_str()), 0) << proxy_last_error();

    int client = connect_loopback(port);
    ASSERT_NE(client, -1);
    const std::string host = "[::1]:" + std::to_string(port);
    std::string answer;
    EXPECT_EQ(pass_one_request(client, backend_listener,
                               "GET /v6 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", &answer),
              forwarded_head("GET /v6 HTTP/1.1\r\n", host, "127.0.0.1", "http", GetParam()));
    EXPECT_EQ(answer, OK_ANSWER);
    close(client);

    std::string report = proxy_runtime_status();
    EXPECT_NE(report.find("\"host\":\"[::1]\",\"path_prefix\":\"/\",\"target_ip\":\"::1\""), std::string::npos)
        << report;
    EXPECT_EQ(route_status_number(report, 0, "hits"), 1);
    EXPECT_EQ(route_status_number(report, 1, "errors"), 0);
    close(backend_listener);
}

// A target_ip of neither family (brackets included) fails every connection to its route. The
// backend listens on the address inside the brackets and never answers: a proxy that tried it
// would leave the client waiting instead of answering 502.
TEST_P(Ipv6Backend, TargetOfNeitherFamilyGetsTheBackendFailedAnswer)
{
    bool ipv6 = ipv6_loopback_available();
    int backend_port = 0;
    int backend_listener = listen_on(ipv6 ? "::1" : "127.0.0.1", 8, &backend_port);
    ASSERT_NE(backend_listener, -1);
    port = free_port_everywhere();
    std::string config = routes_config(port, {{"", "/", backend_port, ipv6 ? "[::1]" : "[127.0.0.1]"}});
    if (GetParam())
        config = with_keys(config, "\"per_request\":true,");
    ASSERT_EQ(proxy_start(config.c_str()), 0) << proxy_last_error();
    std::string answer = http_exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_NE(answer.find("502 Bad Gateway"), std::string::npos) << answer;
    EXPECT_NE(answer.find("backend connection failed"), std::string::npos) << answer;
    EXPECT_EQ(route_status_number(proxy_runtime_status(), 0, "errors"), 1);
    close(backend_listener);
}

INSTANTIATE_TEST_SUITE_P(Modes, Ipv6Backend, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "PerRequest" : "Tunnel");
                         });

// ---- An IPv6 client through TLS, and the redirect port on the same address ----

struct TlsClient {
    int fd = -1;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
};

int tls_send(void *context, const unsigned char *buf, size_t len)
{
    ssize_t n = send(((TlsClient *)context)->fd, buf, len, MSG_NOSIGNAL);
    return n < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)n;
}

int tls_recv(void *context, unsigned char *buf, size_t len)
{
    ssize_t n = recv(((TlsClient *)context)->fd, buf, len, 0);
    return n < 0 ? MBEDTLS_ERR_SSL_INTERNAL_ERROR : (int)n;
}

// Shakes hands over fd (taken over) and sends request; false on any failure.
bool tls_client_open(TlsClient *c, int fd, const std::string &request)
{
    c->fd = fd;
    mbedtls_entropy_init(&c->entropy);
    mbedtls_ctr_drbg_init(&c->drbg);
    mbedtls_ssl_config_init(&c->conf);
    mbedtls_ssl_init(&c->ssl);
    if (psa_crypto_init() != PSA_SUCCESS ||
        mbedtls_ctr_drbg_seed(&c->drbg, mbedtls_entropy_func, &c->entropy, nullptr, 0) != 0 ||
        mbedtls_ssl_config_defaults(&c->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0)
        return false;
    mbedtls_ssl_conf_rng(&c->conf, mbedtls_ctr_drbg_random, &c->drbg);
    // The address is under test here, not the certificate.
    mbedtls_ssl_conf_authmode(&c->conf, MBEDTLS_SSL_VERIFY_NONE);
    if (mbedtls_ssl_setup(&c->ssl, &c->conf) != 0)
        return false;
    mbedtls_ssl_set_bio(&c->ssl, c, tls_send, tls_recv, nullptr);
    if (mbedtls_ssl_handshake(&c->ssl) != 0)
        return false;
    return mbedtls_ssl_write(&c->ssl, (const unsigned char *)request.data(), request.size()) == (int)request.size();
}

std::string tls_client_read_all(TlsClient *c)
{
    std::string out;
    unsigned char buf[4096];
    int n;
    while ((n = mbedtls_ssl_read(&c->ssl, buf, sizeof buf)) > 0)
        out.append((const char *)buf, (size_t)n);
    return out;
}

void tls_client_close(TlsClient *c)
{
    mbedtls_ssl_free(&c->ssl);
    mbedtls_ssl_config_free(&c->conf);
    mbedtls_ctr_drbg_free(&c->drbg);
    mbedtls_entropy_free(&c->entropy);
    if (c->fd != -1)
        close(c->fd);
}

class Ipv6Tls : public ProxyRunTest {
protected:
    static void SetUpTestSuite()
    {
        ProxyRunTest::SetUpTestSuite();
        ASSERT_TRUE(shared_test_pki(&g_pki));
    }

    static TestPki g_pki;
};
TestPki Ipv6Tls::g_pki;

TEST_F(Ipv6Tls, Ipv6ClientIsForwardedAsHttpsAndTheRedirectListensOnTheSameAddress)
{
    if (!ipv6_loopback_available())
        GTEST_SKIP() << NO_IPV6;
    int backend_port = 0;
    int backend_listener = listen_loopback(8, &backend_port);
    ASSERT_NE(backend_listener, -1);
    port = free_port_everywhere();
    int redirect_port = free_port_everywhere();
    std::string config = with_keys(tls_config(port, backend_port, g_pki.ec_cert, g_pki.ec_key, redirect_port),
                                   "\"listen_address\":\"::1\",");
    ASSERT_EQ(proxy_start(config.c_str()), 0) << proxy_last_error();

    TlsClient client;
    int fd = connect_to("::1", port);
    ASSERT_NE(fd, -1) << strerror(errno);
    const std::string host = "[::1]:" + std::to_string(port);
    ASSERT_TRUE(tls_client_open(&client, fd, "GET /s HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
    int backend = accept_timeout(backend_listener, 5000);
    ASSERT_NE(backend, -1);
    EXPECT_EQ(recv_until(backend, "\r\n\r\n"), forwarded_head("GET /s HTTP/1.1\r\n", host, "::1", "https"));
    send_text(backend, OK_ANSWER);
    close(backend);
    EXPECT_EQ(tls_client_read_all(&client), OK_ANSWER);
    tls_client_close(&client);

    // The redirect port: reachable over ::1 only, and the literal host stays whole in Location.
    int plain = connect_to("::1", redirect_port);
    ASSERT_NE(plain, -1) << strerror(errno);
    ASSERT_TRUE(send_text(plain, "GET /a?b=1 HTTP/1.1\r\nHost: [::1]:80\r\n\r\n"));
    std::string answer;
    EXPECT_TRUE(recv_to_close(plain, &answer));
    EXPECT_EQ(answer, "HTTP/1.1 301 Moved Permanently\r\nLocation: https://[::1]:" + std::to_string(port) +
                          "/a?b=1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    close(plain);
    EXPECT_EQ(connect_to("127.0.0.1", redirect_port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(backend_listener);
}

}  // namespace
