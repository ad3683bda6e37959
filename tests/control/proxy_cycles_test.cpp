// Many runs of the proxy in one process: every start and stop, plain and TLS, with traffic in
// between, gives back its descriptors, threads and memory.
#include <gtest/gtest.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <psa/crypto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_proxy.h"
#include "support/certificates.h"
#include "support/configs.h"
#include "support/counts.h"
#include "support/http_client.h"
#include "support/keepalive_backend.h"
#include "support/memory.h"
#include "support/memory_figures.h"
#include "support/net.h"
#include "support/pattern_backend.h"
#include "support/proxy_fixture.h"
#include "support/report.h"

namespace {

constexpr int CYCLES = 200;
// Memory is compared from this cycle on: by then the allocator's arenas and the thread stack cache
// have reached their working size.
constexpr int WARM_UP_CYCLES = 40;
// Resident memory wanders by a few hundred KiB between cycles (pages of freed chunks the allocator
// keeps or returns). 4 MiB over 160 cycles is far above that and far below what one leaked thread
// stack (8 MiB reserved, its touched pages resident), one TLS context with its 16 key copies
// (about 40 KiB) or one relay buffer per session would add up to.
constexpr long RESIDENT_GROWTH_LIMIT_KIB = 4096;
// The allocator's count of bytes in use moves only with what is allocated, and with what its
// per-thread caches hold: a few KiB while TLS handshakes of varying sizes fill them, then flat.
// 64 KiB over 160 cycles lets no leak of 400 bytes a run through (one session record a request).
constexpr long HEAP_GROWTH_LIMIT_BYTES = 64L * 1024;

// One request over TLS on a new connection, read until the proxy ends it. The certificate is not
// checked: this exercises the proxy's sessions, not trust. "" when the handshake fails.
std::string tls_exchange(int port, const std::string &request)
{
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config config;
    mbedtls_ssl_context ssl;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&config);
    mbedtls_ssl_init(&ssl);
    std::string response;
    int fd = connect_loopback(port);
    // The handshake's small writes would otherwise wait for delayed acknowledgements.
    int on = 1;
    if (fd != -1)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (fd != -1 && psa_crypto_init() == PSA_SUCCESS &&
        mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
        mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) == 0) {
        mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
        if (mbedtls_ssl_setup(&ssl, &config) == 0) {
            mbedtls_ssl_set_bio(&ssl, &fd, tls_send_to_fd, tls_recv_from_fd, nullptr);
            if (mbedtls_ssl_handshake(&ssl) == 0 &&
                mbedtls_ssl_write(&ssl, (const unsigned char *)request.data(), request.size()) == (int)request.size()) {
                unsigned char buf[16384];
                for (;;) {
                    int n = mbedtls_ssl_read(&ssl, buf, sizeof buf);
                    if (n == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
                        continue;
                    if (n <= 0)
                        break;
                    response.append((const char *)buf, (size_t)n);
                }
            }
        }
    }
    if (fd != -1)
        close(fd);
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&config);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return response;
}

class ProxyCycles : public ProxyRunTest {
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

PatternBackend ProxyCycles::backend;
TestPki ProxyCycles::pki;

// Every other run terminates TLS with the RSA certificate. Each run answers a short and a long
// request, a request that matches no route and a client that leaves without a word; the
// descriptors and threads are back to their number before the first run after every stop.
TEST_F(ProxyCycles, TwoHundredRunsLeaveNothingBehind)
{
    long resident_warm = 0, heap_warm = 0;
    for (int cycle = 0; cycle < CYCLES; cycle++) {
        const bool tls = cycle % 2 == 1;
        port = start_on_free_port([&](int free) {
            std::string config = routes_config(free, {{"", "/pattern/", backend.port, ""}});
            if (tls)
                config = "{\"tls_cert\":\"" + pki.rsa_cert + "\",\"tls_key\":\"" + pki.rsa_key + "\"," + config.substr(1);
            return config;
        });
        ASSERT_NE(port, -1) << "cycle " << cycle << ": " << proxy_last_error();
        auto exchange = [&](const std::string &request) {
            return tls ? tls_exchange(port, request) : http_exchange(port, request);
        };
        // The same sizes in every run (the bodies differ by seed): sizes that changed from run to
        // run would slowly fill more of the allocator's per-thread caches, which counts as in use.
        const size_t sizes[] = {100, 40000};
        for (size_t size : sizes) {
            std::string answer = exchange(pattern_request(size, (uint32_t)cycle));
            ASSERT_EQ(pattern_response_error(answer, size, (uint32_t)cycle), "") << "cycle " << cycle;
        }
        ASSERT_EQ(exchange("GET /elsewhere HTTP/1.1\r\nHost: h\r\n\r\n").rfind("HTTP/1.1 502 ", 0), 0u)
            << "cycle " << cycle;
        int leaving = connect_loopback(port);
        ASSERT_NE(leaving, -1);
        close(leaving);
        ASSERT_TRUE(wait_status_number("total_connections", 4, 3000)) << "cycle " << cycle;
        ASSERT_TRUE(wait_status_number("active_connections", 0, 3000)) << "cycle " << cycle;
        std::string text = status_report();
        EXPECT_EQ(route_status_number(text, 0, "hits"), 2) << "cycle " << cycle;
        EXPECT_EQ(route_status_number(text, 0, "errors"), 0) << "cycle " << cycle;
        ASSERT_EQ(proxy_stop(), 0);
        ASSERT_TRUE(wait_process_counts(fds_before, threads_before, 3000))
            << "cycle " << cycle << ": descriptors " << open_fd_count() << " (before " << fds_before << "), threads "
            << thread_count() << " (before " << threads_before << ")";
        if (cycle + 1 == WARM_UP_CYCLES) {
            resident_warm = resident_kib();
            heap_warm = heap_in_use();
        }
    }
#ifdef QUORVEL_SANITIZED
    (void)resident_warm;
    (void)heap_warm;
    std::cout << "memory growth not checked under a sanitizer\n";
#else
    long resident_growth = resident_kib() - resident_warm;
    long heap_growth = heap_in_use() - heap_warm;
    std::cout << "over " << CYCLES - WARM_UP_CYCLES << " runs: resident " << resident_growth << " KiB, heap in use "
              << heap_growth << " bytes\n";
    EXPECT_LT(resident_growth, RESIDENT_GROWTH_LIMIT_KIB);
    EXPECT_LT(heap_growth, HEAP_GROWTH_LIMIT_BYTES);
#endif
}

// Per-request runs with backend connections kept between clients: every stop finds idle
// connections in the pool (several opened at once, so more than one) and closes them all; the
// next run opens its own.
TEST_F(ProxyCycles, PerRequestRunsWithPooledConnectionsLeaveNothingBehind)
{
    constexpr int RUNS = 60;
    constexpr int AT_ONCE = 3;
    KeepAliveBackend keeper;
    ASSERT_TRUE(keepalive_backend_start(&keeper));
    for (int cycle = 0; cycle < RUNS; cycle++) {
        const bool tls = cycle % 2 == 1;
        port = start_on_free_port([&](int free) {
            // One worker on the engine: the count of reused connections below is its alone.
            std::string config =
                "{\"per_request\":true," + on_one_worker(routes_config(free, {{"", "/", keeper.port, ""}})).substr(1);
            if (tls)
                config = "{\"tls_cert\":\"" + pki.rsa_cert + "\",\"tls_key\":\"" + pki.rsa_key + "\"," + config.substr(1);
            return config;
        });
        ASSERT_NE(port, -1) << "cycle " << cycle << ": " << proxy_last_error();
        auto exchange = [&](const std::string &path) {
            std::string request = "GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
            return tls ? tls_exchange(port, request) : http_exchange(port, request);
        };
        int accepted = keeper.accepted.load();
        std::vector<std::thread> clients;
        std::atomic<int> answered{0};
        for (int i = 0; i < AT_ONCE; i++)
            clients.emplace_back([&] {
                std::string path = "/hold/" + std::to_string((cycle + 1) * AT_ONCE);
                answered += exchange(path).rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
            });
        for (std::thread &client : clients)
            client.join();
        for (int i = 0; i < 3; i++)
            answered += exchange("/again").rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
        ASSERT_EQ(answered.load(), AT_ONCE + 3) << "cycle " << cycle;
        // The requests after the first three found their connections in the pool.
        ASSERT_EQ(keeper.accepted.load() - accepted, AT_ONCE) << "cycle " << cycle;
        ASSERT_TRUE(wait_status_number("active_connections", 0, 3000)) << "cycle " << cycle;
        ASSERT_EQ(keeper.open.load(), AT_ONCE) << "cycle " << cycle;
        ASSERT_EQ(proxy_stop(), 0);
        ASSERT_TRUE(keepalive_backend_wait_open(&keeper, 0, 3000)) << "cycle " << cycle;
        ASSERT_TRUE(wait_process_counts(fds_before + 1, threads_before + 1, 3000))
            << "cycle " << cycle << ": descriptors " << open_fd_count() << " (before " << fds_before + 1
            << "), threads " << thread_count() << " (before " << threads_before + 1 << ")";
    }
    keepalive_backend_stop(&keeper);
}

}  // namespace
