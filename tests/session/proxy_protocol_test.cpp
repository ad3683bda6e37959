// End-to-end tests of the PROXY protocol in both modes, plain and TLS: HAProxy in front as the
// balancer (versions 1 and 2), the header's client in X-Forwarded-For (a forged one replaced)
// and in the client_ip balance, headers split across segments, refused ones closed without a
// byte and counted, a slow sender timed out, and backends sent the client's header, with and
// without pooling, and health checks sent LOCAL.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/certificates.h"
#include "support/clock.h"
#include "support/configs.h"
#include "support/files.h"
#include "support/haproxy.h"
#include "support/http_client.h"
#include "support/mode_cases.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/report.h"
#include "support/threaded_backend.h"

namespace {

const std::string V2_SIGNATURE("\r\n\r\n\0\r\nQUIT\n", 12);
// The proxy's listeners take 127.0.0.1 only, where the tests probe their free ports: clients on
// other loopback addresses then never hold a port the proxy is about to bind.
const std::string LOOPBACK_ONLY = ",\"listen_address\":\"127.0.0.1\"";
// A request with an X-Forwarded-For of its own, which the proxy must not pass on.
const std::string FORGED_REQUEST = "GET /who HTTP/1.1\r\nHost: test\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n";

// What one backend connection brought: the PROXY header it began with ("" for none) and its
// request heads.
struct Seen {
    std::string header;
    std::vector<std::string> heads;
};

// A loopback backend that takes an optional PROXY header off each connection, records it and
// the heads, and answers every request with its own name and the X-Forwarded-For values it
// was sent.
struct RecordingBackend : ThreadedBackend {
    std::string name;
    std::vector<Seen> seen;      // by connection, in the order of their accepts
};

// The length of the PROXY header at the start of bytes: 0 for none, -1 while it is incomplete.
long header_length(const std::string &bytes)
{
    if (bytes.compare(0, 6, "PROXY ") == 0) {
        size_t end = bytes.find("\r\n");
        return end == std::string::npos ? -1 : (long)(end + 2);
    }
    if (bytes.size() < 16)
        return bytes.compare(0, bytes.size(), V2_SIGNATURE, 0, bytes.size()) == 0 ? -1 : 0;
    if (bytes.compare(0, 12, V2_SIGNATURE) != 0)
        return 0;
    size_t length = 16 + (((size_t)(unsigned char)bytes[14] << 8) | (unsigned char)bytes[15]);
    return bytes.size() >= length ? (long)length : -1;
}

std::string forwarded_for(const std::string &head)
{
    std::string values;
    for (size_t at = head.find("\r\nX-Forwarded-For: "); at != std::string::npos;
         at = head.find("\r\nX-Forwarded-For: ", at + 1)) {
        size_t start = at + 19;
        values += (values.empty() ? "" : ",") + head.substr(start, head.find("\r\n", start) - start);
    }
    return values;
}

void serve_recorded(RecordingBackend *backend, int fd, int conn)
{
    {
        std::lock_guard<std::mutex> lock(backend->mutex);
        backend->seen.resize(std::max(backend->seen.size(), (size_t)conn));
    }
    std::string bytes;
    bool header_taken = false;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        bytes.append(buf, (size_t)n);
        if (!header_taken) {
            long length = header_length(bytes);
            if (length == -1)
                continue;
            std::lock_guard<std::mutex> lock(backend->mutex);
            backend->seen[(size_t)conn - 1].header = bytes.substr(0, (size_t)length);
            bytes.erase(0, (size_t)length);
            header_taken = true;
        }
        size_t end;
        while ((end = bytes.find("\r\n\r\n")) != std::string::npos) {
            std::string head = bytes.substr(0, end + 4);
            bytes.erase(0, end + 4);
            {
                std::lock_guard<std::mutex> lock(backend->mutex);
                backend->seen[(size_t)conn - 1].heads.push_back(head);
            }
            std::string body = backend->name + " " + forwarded_for(head);
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            if (!send_text(fd, answer) || head.find("Connection: close") != std::string::npos)
                return;
        }
    }
}

bool recording_start(RecordingBackend *backend, const std::string &name)
{
    backend->name = name;
    return threaded_backend_start(backend, [backend](int fd, int conn) { serve_recorded(backend, fd, conn); });
}

std::vector<Seen> recorded(RecordingBackend *backend)
{
    std::lock_guard<std::mutex> lock(backend->mutex);
    return backend->seen;
}

// Polls until the backend has seen count connections with at least one head each.
bool wait_connections(RecordingBackend *backend, size_t count, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        std::vector<Seen> seen = recorded(backend);
        size_t whole = 0;
        for (const Seen &s : seen)
            whole += s.heads.empty() ? 0 : 1;
        if (whole >= count)
            return true;
        if (now_ms() > deadline)
            return false;
        usleep(5000);
    }
}

std::string v2_inet(const char *source, int source_port, const char *destination, int destination_port)
{
    std::string out = V2_SIGNATURE + std::string("\x21\x11\x00\x0c", 4);
    unsigned char address[4];
    inet_pton(AF_INET, source, address);
    out.append((const char *)address, 4);
    inet_pton(AF_INET, destination, address);
    out.append((const char *)address, 4);
    out += (char)(source_port >> 8);
    out += (char)(source_port & 0xFF);
    out += (char)(destination_port >> 8);
    out += (char)(destination_port & 0xFF);
    return out;
}

std::string v1_inet(const char *source, int source_port, const char *destination, int destination_port)
{
    return std::string("PROXY TCP4 ") + source + " " + destination + " " + std::to_string(source_port) + " " +
           std::to_string(destination_port) + "\r\n";
}

class ProxyProtocol : public PkiRunTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    void TearDown() override
    {
        proxy_stop();
        if (haproxy != -1)
            stop_process(haproxy);
        haproxy = -1;
        for (auto &backend : backends)
            threaded_backend_stop(backend.get());
        backends.clear();
        ProxyRunTest::TearDown();
    }

    RecordingBackend *add_backend(const std::string &name)
    {
        backends.push_back(std::make_unique<RecordingBackend>());
        RecordingBackend *backend = backends.back().get();
        EXPECT_TRUE(recording_start(backend, name));
        return backend;
    }

    // Starts the proxy with root_keys in its object and routes as its route list.
    void start_with(const std::string &root_keys, const std::string &routes)
    {
        proxy_stop();
        port = start_on_free_port([&](int free) {
            // On 127.0.0.1 alone: the clients' own ports on 127.0.0.2 and up never hold its port.
            std::string config = "{\"listen_port\":" + std::to_string(free) + LOOPBACK_ONLY + root_keys;
            if (GetParam().per_request)
                config += ",\"per_request\":true";
            if (GetParam().tls)
                config += ",\"tls_cert\":\"" + pki.ec_cert + "\",\"tls_key\":\"" + pki.ec_key + "\"";
            return engine_config(config + ",\"routes\":[" + routes + "]}");
        });
        ASSERT_NE(port, -1) << proxy_last_error();
    }

    static std::string route_to(const RecordingBackend *backend, const std::string &keys = "")
    {
        return "{\"target_port\":" + std::to_string(backend->port) + keys + "}";
    }

    long refused() { return status_number(status_report(), "proxy_protocol_refused"); }

    // One request on a new connection from source_ip with before ahead of it; the answer's body.
    std::string ask_once(int to_port, const char *source_ip, const std::string &before)
    {
        HttpClient client;
        HttpAnswer answer;
        if (http_client_open_from(&client, to_port, GetParam().tls, source_ip, before))
            answer = http_client_exchange(&client, FORGED_REQUEST);
        http_client_close(&client);
        return answer.status == 200 ? answer.body : "status " + std::to_string(answer.status);
    }

    std::vector<std::unique_ptr<RecordingBackend>> backends;
    pid_t haproxy = -1;
};

TEST_P(ProxyProtocol, HaproxyInFrontNamesEachClientAndAForgedForwardedForIsReplaced)
{
    RecordingBackend *backend = add_backend("b");
    start_with(",\"proxy_protocol\":true,\"proxy_protocol_from\":[\"127.0.0.1\",\"::1\"]", route_to(backend));
    for (const char *send : {"send-proxy", "send-proxy-v2"}) {
        SCOPED_TRACE(send);
        if (haproxy != -1)
            stop_process(haproxy);
        int balancer_port = 0;
        haproxy = start_haproxy("  server p 127.0.0.1:" + std::to_string(port) + " " + send + "\n", &balancer_port, dir);
        ASSERT_NE(haproxy, -1) << read_file(dir + "/haproxy-out.log");
        for (const char *client_ip : {"127.0.0.7", "127.0.0.8"}) {
            HttpClient client;
            ASSERT_TRUE(http_client_open_from(&client, balancer_port, GetParam().tls, client_ip));
            // In the tunnel mode only the first head is the proxy's; later ones pass as they are.
            int requests = GetParam().per_request ? 2 : 1;
            for (int i = 0; i < requests; i++) {
                HttpAnswer answer = http_client_exchange(&client, FORGED_REQUEST);
                EXPECT_EQ(answer.status, 200);
                EXPECT_EQ(answer.body, std::string("b ") + client_ip);
            }
            http_client_close(&client);
        }
    }
    EXPECT_EQ(refused(), 0);
}

TEST_P(ProxyProtocol, TheClientIpBalanceHashesTheHeadersClient)
{
    RecordingBackend *first = add_backend("first");
    RecordingBackend *second = add_backend("second");
    start_with(",\"proxy_protocol\":true",
               "{\"targets\":[{\"target_port\":" + std::to_string(first->port) + "},{\"target_port\":" +
                   std::to_string(second->port) + "}],\"balance\":\"client_ip\"}");
    // Every connection comes from 127.0.0.1: only the header's addresses can spread them.
    std::map<std::string, std::string> chosen;
    std::set<std::string> used;
    for (int round = 0; round < 2; round++) {
        for (int i = 1; i <= 24; i++) {
            std::string client = "10.0.0." + std::to_string(i);
            std::string body = ask_once(port, nullptr, v1_inet(client.c_str(), 4000 + i, "127.0.0.1", port));
            std::string name = body.substr(0, body.find(' '));
            ASSERT_EQ(body, name + " " + client);
            if (round == 0)
                chosen[client] = name;
            else
                EXPECT_EQ(name, chosen[client]) << client << " moved";
            used.insert(name);
        }
    }
    EXPECT_EQ(used.size(), 2u);
}

// What a connection sends and what must come of it.
struct Direct {
    const char *name;
    const char *source_ip;               // the client's own address
    std::vector<std::string> pieces;     // sent one after another, each its own segment
    bool close_after;                    // the client then ends its sending side
    const char *forwarded;               // what the backend is told, nullptr: refused
};

TEST_P(ProxyProtocol, HeadersAreTakenInPiecesAndRefusalsCloseWithoutAByteAndCount)
{
    RecordingBackend *backend = add_backend("b");
    start_with(",\"proxy_protocol\":true,\"header_timeout_ms\":700,\"proxy_protocol_from\":[\"127.0.0.0/29\"]",
               route_to(backend));
    std::string v1 = v1_inet("203.0.113.9", 1234, "192.0.2.1", 443);
    std::string v2 = v2_inet("203.0.113.10", 1234, "192.0.2.1", 443);
    const Direct cases[] = {
        {"v1 whole", "127.0.0.1", {v1}, false, "203.0.113.9"},
        {"v1 in three segments", "127.0.0.2", {v1.substr(0, 3), v1.substr(3, 15), v1.substr(18)}, false, "203.0.113.9"},
        {"v2 in three segments", "127.0.0.3", {v2.substr(0, 7), v2.substr(7, 9), v2.substr(16)}, false, "203.0.113.10"},
        {"v2 byte by byte, then IPv6",
         "127.0.0.4",
         [] {
             std::string header = V2_SIGNATURE + std::string("\x21\x21\x00\x24", 4);
             unsigned char address[16];
             inet_pton(AF_INET6, "2001:db8::9", address);
             header.append((const char *)address, 16);
             header.append((const char *)address, 16);
             header += std::string("\x04\xd2\x01\xbb", 4);
             std::vector<std::string> bytes;
             for (char c : header)
                 bytes.push_back(std::string(1, c));
             return bytes;
         }(),
         false, "2001:db8::9"},
        {"v2 LOCAL keeps the socket's peer", "127.0.0.5", {V2_SIGNATURE + std::string("\x20\x00\x00\x00", 4)}, false,
         "127.0.0.5"},
        {"v1 UNKNOWN keeps the socket's peer", "127.0.0.6", {"PROXY UNKNOWN\r\n"}, false, "127.0.0.6"},
        {"no header", "127.0.0.1", {}, false, nullptr},
        {"v2 version 1", "127.0.0.1", {V2_SIGNATURE + std::string("\x11\x11\x00\x00", 4)}, false, nullptr},
        {"v1 over 107 bytes", "127.0.0.1", {"PROXY UNKNOWN " + std::string(100, 'x') + "\r\n"}, false, nullptr},
        {"v1 with a bad address", "127.0.0.1", {"PROXY TCP4 203.0.113.300 192.0.2.1 1 2\r\n"}, false, nullptr},
        {"truncated, then the client's close", "127.0.0.1", {v1.substr(0, 20)}, true, nullptr},
        {"a slow sender timed out", "127.0.0.1", {v1.substr(0, 20)}, false, nullptr},
        {"a good header from elsewhere", "127.0.0.9", {v1}, false, nullptr},
    };
    for (const Direct &c : cases) {
        SCOPED_TRACE(c.name);
        long refused_before = refused();
        int fd = connect_loopback_from(c.source_ip, port);
        ASSERT_NE(fd, -1);
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (size_t i = 0; i < c.pieces.size(); i++) {
            if (i > 0)
                usleep(c.pieces.size() > 8 ? 2000 : 30000);
            ASSERT_TRUE(send_text(fd, c.pieces[i]));
        }
        if (c.forwarded == nullptr) {
            if (c.pieces.empty()) {
                ASSERT_TRUE(send_text(fd, FORGED_REQUEST));
            }
            if (c.close_after)
                shutdown(fd, SHUT_WR);
            long long start = now_ms();
            std::string got;
            EXPECT_TRUE(recv_to_close(fd, &got));
            close(fd);
            EXPECT_EQ(got, "") << "a refused connection was sent bytes";
            // The slow one waits out its limit, the others end at once.
            if (std::string(c.name) == "a slow sender timed out") {
                EXPECT_GE(now_ms() - start, 500);
            }
            EXPECT_TRUE(wait_status_number("proxy_protocol_refused", refused_before + 1, 3000))
                << "refused " << refused();
            continue;
        }
        HttpClient client;
        ASSERT_TRUE(http_client_attach(&client, fd, GetParam().tls));
        HttpAnswer answer = http_client_exchange(&client, FORGED_REQUEST);
        http_client_close(&client);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, std::string("b ") + c.forwarded);
        EXPECT_EQ(refused(), refused_before);
    }
    for (const Seen &seen : recorded(backend))
        EXPECT_EQ(seen.header, "") << "the proxy passed a header on to a backend that asked for none";
}

// The header a backend connection for this client must begin with.
std::string header_for(const std::string &version, const char *source, int source_port, const char *destination,
                       int destination_port)
{
    return version == "v1" ? v1_inet(source, source_port, destination, destination_port)
                           : v2_inet(source, source_port, destination, destination_port);
}

TEST_P(ProxyProtocol, BackendsAreSentTheClientsHeaderOnEveryConnectionOpenedForIt)
{
    for (const char *version : {"v1", "v2"}) {
        for (bool receiving : {true, false}) {
            // The default keeps idle connections; a target sent the header never has any.
            for (const char *pool_key : {"", ",\"backend_idle_max\":0"}) {
                SCOPED_TRACE(std::string(version) + (receiving ? " behind a balancer" : " direct") + pool_key);
                RecordingBackend *backend = add_backend("b");
                start_with(std::string(receiving ? ",\"proxy_protocol\":true" : "") + pool_key,
                           route_to(backend, std::string(",\"send_proxy_protocol\":\"") + version + "\""));
                int fd = connect_loopback_from("127.0.0.3", port);
                ASSERT_NE(fd, -1);
                sockaddr_in local{};
                socklen_t length = sizeof local;
                ASSERT_EQ(getsockname(fd, (sockaddr *)&local, &length), 0);
                std::string expected =
                    receiving ? header_for(version, "198.51.100.20", 5555, "192.0.2.1", 443)
                              : header_for(version, "127.0.0.3", ntohs(local.sin_port), "127.0.0.1", port);
                if (receiving) {
                    ASSERT_TRUE(send_text(fd, v2_inet("198.51.100.20", 5555, "192.0.2.1", 443)));
                }
                HttpClient client;
                ASSERT_TRUE(http_client_attach(&client, fd, GetParam().tls));
                size_t requests = GetParam().per_request ? 3 : 1;
                for (size_t i = 0; i < requests; i++) {
                    HttpAnswer answer = http_client_exchange(&client, FORGED_REQUEST);
                    EXPECT_EQ(answer.status, 200);
                    EXPECT_EQ(answer.body, std::string("b ") + (receiving ? "198.51.100.20" : "127.0.0.3"));
                }
                http_client_close(&client);
                ASSERT_TRUE(wait_connections(backend, requests, 3000));
                std::vector<Seen> seen = recorded(backend);
                // A connection that carries one client's header is never another request's.
                ASSERT_EQ(seen.size(), requests);
                for (const Seen &s : seen) {
                    EXPECT_EQ(s.header, expected);
                    EXPECT_EQ(s.heads.size(), 1u);
                }
                proxy_stop();
                threaded_backend_stop(backend);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ProxyProtocol, every_mode_case(), mode_case_name);

class ProxyProtocolChecks : public ProxyRunTest {
protected:
    void TearDown() override
    {
        proxy_stop();
        for (RecordingBackend &backend : backends)
            threaded_backend_stop(&backend);
        ProxyRunTest::TearDown();
    }
    RecordingBackend backends[2];
};

TEST_F(ProxyProtocolChecks, HealthChecksSendLocalOrUnknown)
{
    const char *versions[] = {"v2", "v1"};
    for (size_t i = 0; i < 2; i++) {
        const char *version = versions[i];
        SCOPED_TRACE(version);
        // A backend of its own: a check of the run before may still be on its way.
        RecordingBackend &backend = backends[i];
        ASSERT_TRUE(recording_start(&backend, "b"));
        std::string route = "{\"targets\":[{\"target_port\":" + std::to_string(backend.port) +
                            ",\"send_proxy_protocol\":\"" + version +
                            "\"}],\"health_check\":{\"path\":\"/health\",\"interval_ms\":20}}";
        port = start_on_free_port([&](int free) {
            return engine_config("{\"listen_port\":" + std::to_string(free) + LOOPBACK_ONLY + ",\"routes\":[" + route +
                                 "]}");
        });
        ASSERT_NE(port, -1) << proxy_last_error();
        ASSERT_TRUE(wait_connections(&backend, 2, 3000));
        std::string expected = std::string(version) == "v2" ? V2_SIGNATURE + std::string("\x20\x00\x00\x00", 4)
                                                            : "PROXY UNKNOWN\r\n";
        for (const Seen &seen : recorded(&backend)) {
            if (seen.heads.empty())
                continue;
            EXPECT_EQ(seen.header, expected);
            EXPECT_EQ(seen.heads[0].compare(0, 16, "GET /health HTTP"), 0) << seen.heads[0];
        }
        proxy_stop();
    }
}

TEST_F(ProxyProtocolChecks, TheRedirectPortTakesTheHeaderTooAndRefusesWhatLacksIt)
{
    TestPki pki;
    ASSERT_TRUE(shared_test_pki(&pki));
    std::vector<int> ports = start_on_free_ports(2, [&](const std::vector<int> &free) {
        return engine_config("{\"proxy_protocol\":true,\"proxy_protocol_from\":[\"127.0.0.1\"],\"listen_port\":" +
               std::to_string(free[0]) + LOOPBACK_ONLY + ",\"tls_cert\":\"" + pki.ec_cert + "\",\"tls_key\":\"" + pki.ec_key +
               "\",\"http_redirect_port\":" + std::to_string(free[1]) + ",\"routes\":[{\"target_port\":1}]}");
    });
    ASSERT_EQ(ports.size(), 2u) << proxy_last_error();
    const std::string request = "GET /here HTTP/1.1\r\nHost: site.example\r\n\r\n";
    const struct {
        const char *name;
        const char *source_ip;
        std::string bytes;
        bool answered;
    } cases[] = {
        {"a v1 header, in its own segment", "127.0.0.1", v1_inet("203.0.113.9", 1, "192.0.2.1", 80), true},
        {"a v2 header with the request", "127.0.0.1", v2_inet("203.0.113.9", 1, "192.0.2.1", 80) + request, true},
        {"no header", "127.0.0.1", request, false},
        {"a header from elsewhere", "127.0.0.2", v1_inet("203.0.113.9", 1, "192.0.2.1", 80) + request, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        long refused_before = status_number(status_report(), "proxy_protocol_refused");
        int fd = connect_loopback_from(c.source_ip, ports[1]);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_text(fd, c.bytes));
        if (c.bytes.find("GET") == std::string::npos) {
            usleep(30000);
            ASSERT_TRUE(send_text(fd, request));
        }
        std::string got;
        EXPECT_TRUE(recv_to_close(fd, &got));
        close(fd);
        if (c.answered) {
            EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 301"), 0) << got;
            EXPECT_NE(got.find("Location: https://site.example:" + std::to_string(ports[0]) + "/here\r\n"),
                      std::string::npos)
                << got;
            EXPECT_EQ(status_number(status_report(), "proxy_protocol_refused"), refused_before);
        } else {
            EXPECT_EQ(got, "");
            EXPECT_TRUE(wait_status_number("proxy_protocol_refused", refused_before + 1, 3000));
        }
    }
}

}  // namespace
