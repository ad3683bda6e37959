// The event engine's own promises: connections cost a record, not a thread; a handshake that
// arrives a byte at a time completes; a side that cannot take more stops its peer being read;
// a bulk transfer or a pipelined batch leaves room for the other clients of its worker; the stop
// ends thousands; the per-request mode holds its bodies back as the relay does.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "transport/splice_relay.h"
#include "support/certificates.h"
#include "support/files.h"
#include "support/pattern_backend.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/report.h"

namespace {

// Far beyond what the kernel's socket buffers and one pipe can hold on the way: a relay that
// buffered without bound would take all of it.
constexpr size_t FLOOD_LIMIT_BYTES = 96u << 20;
constexpr size_t HELD_AT_MOST_BYTES = 64u << 20;

const char BYTE_BY_BYTE_CLIENT[] = R"PY(
import socket, ssl, sys, time
port, ca, version, request = int(sys.argv[1]), sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4])
ctx = ssl.create_default_context(cafile=ca)
ctx.check_hostname = False
ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2 if version == "1.2" else ssl.TLSVersion.TLSv1_3
into, out = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(into, out)
sock = socket.create_connection(("127.0.0.1", port))
sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
sock.settimeout(10)
def send_byte_by_byte():
    data = out.read()
    for i in range(len(data)):
        sock.sendall(data[i:i + 1])
        time.sleep(0.0005)
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        send_byte_by_byte()
        into.write(sock.recv(65536))
send_byte_by_byte()
tls.write(request)
send_byte_by_byte()
answer = b""
while True:
    try:
        data = tls.read(65536)
        if not data:
            break
        answer += data
    except ssl.SSLWantReadError:
        data = sock.recv(65536)
        if not data:
            break
        into.write(data)
    except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
        break
sys.stdout.buffer.write(answer)
)PY";

// Back-pressure through a TLS client: the script is both the client and the backend. It floods
// one side while the other reads nothing, then reads everything, and prints how much each side
// could send before it was held back.
const char TLS_FLOOD[] = R"PY(
import select, socket, ssl, sys
port, backend_port, ca, limit = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
listener = socket.create_server(("127.0.0.1", backend_port))
ctx = ssl.create_default_context(cafile=ca)
ctx.check_hostname = False
client = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)))
client.sendall(b"GET /raw HTTP/1.1\r\nHost: h\r\n\r\n")
listener.settimeout(10)
backend, _ = listener.accept()
backend.settimeout(10)
head = b""
while b"\r\n\r\n" not in head:
    head += backend.recv(65536)
chunk = b"t" * 65536
def flood(sock):
    sock.setblocking(False)
    sent = 0
    while sent < limit:
        try:
            sent += sock.send(chunk)
        except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
            if not select.select([], [sock], [], 0.3)[1]:
                break
    sock.setblocking(True)
    sock.settimeout(10)
    return sent
def drain(sock, n):
    while n > 0:
        data = sock.recv(min(n, 65536))
        if not data:
            return False
        n -= len(data)
    return True
up = flood(client)
up_ok = drain(backend, up)
down = flood(backend)
down_ok = drain(client, down)
print(up, up_ok, down, down_ok)
)PY";

std::string hex(const std::string &bytes)
{
    std::string text;
    char pair[3];
    for (unsigned char c : bytes) {
        snprintf(pair, sizeof pair, "%02x", c);
        text += pair;
    }
    return text;
}

// Sends from buf round and round until the socket has not taken a byte for wait_ms or limit
// bytes are out; the bytes sent.
size_t send_until_blocked(int fd, size_t limit, int wait_ms)
{
    const std::string chunk(1 << 16, 'f');
    size_t sent = 0;
    while (sent < limit) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN)
            break;
        pollfd room = {fd, POLLOUT, 0};
        if (poll(&room, 1, wait_ms) != 1)
            break;
    }
    return sent;
}

// Reads exactly n bytes; false when the stream ends or stalls first.
bool drain_bytes(int fd, size_t n)
{
    char buf[1 << 16];
    while (n > 0) {
        ssize_t got = recv(fd, buf, n < sizeof buf ? n : sizeof buf, 0);
        if (got <= 0)
            return false;
        n -= (size_t)got;
    }
    return true;
}

}  // namespace

class Engine : public ProxyRunTest {
protected:
    static PatternBackend backend;
    static std::string dir;
    static TestPki pki;

    static void SetUpTestSuite()
    {
        start_runtime_threads();
        raise_fd_limit();
        ASSERT_TRUE(pattern_backend_start(&backend));
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(make_test_pki(dir, &pki));
    }
    static void TearDownTestSuite()
    {
        pattern_backend_stop(&backend);
        remove_tree(dir);
    }
    void TearDown() override
    {
        splice_set_enabled(true);
        ProxyRunTest::TearDown();
    }

    // The engine with this many workers; routes /pattern/ to the pattern backend and the rest
    // to other_port.
    void start_engine(int workers, bool tls = false, int other_port = 1, const std::string &extra = "")
    {
        port = free_port();
        std::string config = routes_config(port, {{"", "/pattern/", backend.port, ""}, {"", "/", other_port, ""}});
        std::string members = "\"workers\":" + std::to_string(workers) + "," + extra;
        if (tls)
            members += "\"tls_cert\":\"" + pki.ec_cert + "\",\"tls_key\":\"" + pki.ec_key + "\",";
        config.insert(1, members);
        ASSERT_EQ(proxy_start(config.c_str()), 0) << proxy_last_error();
    }
};

PatternBackend Engine::backend;
std::string Engine::dir;
TestPki Engine::pki;

// Two thousand clients waiting for their head to end cost the proxy no thread; a new client is
// served meanwhile, and the stop ends every one of them and leaves nothing open.
TEST_F(Engine, ThousandsOfWaitingClientsTakeNoThreadAndTheStopEndsThem)
{
    const int clients = 2000;
    // A queue that holds the burst of connects, which would otherwise wait for SYN retries.
    start_engine(2, false, 1, "\"listen_backlog\":4096,");
    const int threads_running = thread_count();
    std::vector<int> fds;
    for (int i = 0; i < clients; i++) {
        int fd = connect_loopback(port);
        ASSERT_NE(fd, -1) << "client " << i;
        // Half of them have begun their head, half have sent nothing.
        if (i % 2 == 0) {
            ASSERT_TRUE(send_text(fd, "GET /pattern/ HTTP/1.1\r\nHost: waiting\r\n"));
        }
        fds.push_back(fd);
    }
    ASSERT_TRUE(wait_status_number("active_connections", clients, 20000));
    EXPECT_EQ(thread_count(), threads_running);
    EXPECT_EQ(pattern_response_error(http_exchange(port, pattern_request(5000, 3)), 5000, 3), "");

    proxy_stop();
    EXPECT_EQ(status_number(status_report(), "active_connections"), 0);
    int ended = 0;
    for (int fd : fds) {
        pollfd closed = {fd, POLLIN, 0};
        char byte;
        if (poll(&closed, 1, 2000) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0)
            ended++;
        close(fd);
    }
    EXPECT_EQ(ended, clients);
}

// The engine drives the handshake from whatever has arrived: one byte per wake-up is enough.
TEST_F(Engine, TlsHandshakeSentAByteAtATimeCompletes)
{
    start_engine(1, true);
    const std::string script = dir + "/byte_by_byte.py";
    write_file(script, BYTE_BY_BYTE_CLIENT);
    for (const char *version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        const std::string request = pattern_request(20000, 11);
        std::string out;
        EXPECT_EQ(run_command("timeout 60 python3 '" + script + "' " + std::to_string(port) + " '" + pki.ca_cert +
                                  "' " + version + " " + hex(request),
                              &out),
                  0);
        EXPECT_EQ(pattern_response_error(out, 20000, 11), "");
    }
}

// A backend that does not read stops the client being read, and a client that does not read
// stops the backend being read: what the proxy holds stays bounded, and every byte still
// arrives once the slow side reads. Through the pipes and through the buffers alike.
TEST_F(Engine, ASideThatCannotTakeMoreStopsItsPeerBeingRead)
{
    int raw_port = 0;
    int raw_listener = listen_loopback(4, &raw_port);
    ASSERT_NE(raw_listener, -1);
    for (bool zero_copy : {true, false}) {
        SCOPED_TRACE(zero_copy ? "zero copy" : "buffer");
        splice_set_enabled(zero_copy);
        start_engine(1, false, raw_port);
        int client = connect_loopback(port);
        ASSERT_NE(client, -1);
        const std::string head = "GET /raw HTTP/1.1\r\nHost: h\r\n\r\n";
        ASSERT_TRUE(send_text(client, head));
        int backend_fd = accept_timeout(raw_listener, 5000);
        ASSERT_NE(backend_fd, -1);
        set_socket_timeout(backend_fd, 10000);
        std::string forwarded = recv_until(backend_fd, "\r\n\r\n");
        ASSERT_NE(forwarded.find("\r\n\r\n"), std::string::npos);

        size_t up = send_until_blocked(client, FLOOD_LIMIT_BYTES, 300);
        EXPECT_LT(up, HELD_AT_MOST_BYTES) << "the client was read on while the backend read nothing";
        EXPECT_TRUE(drain_bytes(backend_fd, up)) << "upload bytes lost";

        size_t down = send_until_blocked(backend_fd, FLOOD_LIMIT_BYTES, 300);
        EXPECT_LT(down, HELD_AT_MOST_BYTES) << "the backend was read on while the client read nothing";
        EXPECT_TRUE(drain_bytes(client, down)) << "download bytes lost";

        close(client);
        close(backend_fd);
        ASSERT_TRUE(wait_status_number("active_connections", 0, 5000));
        proxy_stop();
    }
    close(raw_listener);
}

// The same through a TLS client, whose bytes pass through the buffers.
TEST_F(Engine, ATlsClientThatCannotTakeMoreStopsTheBackendBeingRead)
{
    const int backend_port = free_port();
    start_engine(1, true, backend_port);
    const std::string script = dir + "/tls_flood.py";
    write_file(script, TLS_FLOOD);
    std::string out;
    ASSERT_EQ(run_command("timeout 120 python3 '" + script + "' " + std::to_string(port) + " " +
                              std::to_string(backend_port) + " '" + pki.ca_cert + "' " + std::to_string(FLOOD_LIMIT_BYTES),
                          &out),
              0)
        << out;
    unsigned long long up = 0, down = 0;
    char up_ok[8] = "", down_ok[8] = "";
    ASSERT_EQ(sscanf(out.c_str(), "%llu %7s %llu %7s", &up, up_ok, &down, down_ok), 4) << out;
    printf("held back after %llu bytes up, %llu bytes down\n", up, down);
    EXPECT_LT(up, HELD_AT_MOST_BYTES) << "the TLS client was read on while the backend read nothing";
    EXPECT_GT(up, 0u);
    EXPECT_STREQ(up_ok, "True") << "upload bytes lost";
    EXPECT_LT(down, HELD_AT_MOST_BYTES) << "the backend was read on while the TLS client read nothing";
    EXPECT_GT(down, 0u);
    EXPECT_STREQ(down_ok, "True") << "download bytes lost";
}

// One worker, one client uploading without pause: the worker's other clients are still served,
// since a connection gets a bounded slice of work per wake-up.
TEST_F(Engine, ABulkTransferLeavesTheOtherClientsOfItsWorkerServed)
{
    int sink_port = 0;
    int sink_listener = listen_loopback(4, &sink_port);
    ASSERT_NE(sink_listener, -1);
    start_engine(1, false, sink_port);
    std::atomic<bool> done{false};
    std::thread sink([&] {
        int fd = accept_timeout(sink_listener, 5000);
        char buf[1 << 16];
        while (fd != -1 && recv(fd, buf, sizeof buf, 0) > 0) {
        }
        if (fd != -1)
            close(fd);
    });
    int bulk = connect_loopback(port);
    ASSERT_NE(bulk, -1);
    std::thread uploader([&] {
        const std::string chunk(1 << 16, 'b');
        if (!send_text(bulk, "POST /sink HTTP/1.1\r\nHost: h\r\n\r\n"))
            return;
        while (!done.load() && send_text(bulk, chunk)) {
        }
    });
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(pattern_response_error(http_exchange(port, pattern_request(2000, (uint32_t)i)), 2000, (uint32_t)i), "")
            << "exchange " << i;
    }
    done.store(true);
    shutdown(bulk, SHUT_RDWR);
    uploader.join();
    close(bulk);
    sink.join();
    close(sink_listener);
}

// ---- the per-request mode ----

namespace {

// Splits a stream of responses, each framed by Content-Length, into whole responses.
std::vector<std::string> split_responses(const std::string &stream)
{
    std::vector<std::string> responses;
    size_t at = 0;
    while (at < stream.size()) {
        size_t head_end = stream.find("\r\n\r\n", at);
        size_t length_at = stream.find("Content-Length: ", at);
        if (head_end == std::string::npos || length_at == std::string::npos || length_at > head_end)
            break;
        size_t end = head_end + 4 + std::stoul(stream.substr(length_at + 16));
        if (end > stream.size())
            break;
        responses.push_back(stream.substr(at, end - at));
        at = end;
    }
    return responses;
}

}  // namespace

// One worker, one client pipelining a long batch of requests: every answer comes back whole and
// in order, and the worker's other clients are served meanwhile, since a batch gets a bounded
// slice of requests per wake-up.
TEST_F(Engine, APipelinedBatchIsAnsweredInOrderAndLeavesTheOtherClientsServed)
{
    const int batch = 400;
    const size_t size = 3000;
    start_engine(1, false, 1, "\"per_request\":true,");
    int pipelined = connect_loopback(port);
    ASSERT_NE(pipelined, -1);
    set_socket_timeout(pipelined, 20000);
    std::string requests;
    for (int i = 0; i < batch; i++) {
        requests += "GET /pattern/" + std::to_string(size) + "/" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n" +
                    (i == batch - 1 ? "Connection: close\r\n" : "") + "\r\n";
    }
    std::thread sender([&] { (void)send_text(pipelined, requests); });
    std::string answers;
    std::thread reader([&] { answers = recv_until_close(pipelined); });
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(pattern_response_error(http_exchange(port, pattern_request(2000, (uint32_t)i)), 2000, (uint32_t)i), "")
            << "exchange " << i;
    }
    sender.join();
    reader.join();
    close(pipelined);
    std::vector<std::string> responses = split_responses(answers);
    ASSERT_EQ(responses.size(), (size_t)batch);
    for (int i = 0; i < batch; i++)
        ASSERT_EQ(pattern_response_error(responses[(size_t)i], size, (uint32_t)i), "") << "response " << i;
}

// With per_request, a backend that does not read its request body stops the client's body being
// read, and a client that does not read its response stops the backend being read: what the
// proxy holds stays bounded, and every byte still arrives once the slow side reads.
TEST_F(Engine, PerRequestBodiesThatCannotBeTakenStopTheirSourceBeingRead)
{
    int raw_port = 0;
    int raw_listener = listen_loopback(4, &raw_port);
    ASSERT_NE(raw_listener, -1);
    start_engine(1, false, raw_port, "\"per_request\":true,");
    int client = connect_loopback(port);
    ASSERT_NE(client, -1);
    set_socket_timeout(client, 10000);
    const std::string length = std::to_string(2 * FLOOD_LIMIT_BYTES);
    ASSERT_TRUE(send_text(client, "POST /raw HTTP/1.1\r\nHost: h\r\nContent-Length: " + length + "\r\n\r\n"));
    int backend_fd = accept_timeout(raw_listener, 5000);
    ASSERT_NE(backend_fd, -1);
    set_socket_timeout(backend_fd, 10000);
    std::string forwarded = recv_until(backend_fd, "\r\n\r\n");
    size_t head_end = forwarded.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    size_t body_seen = forwarded.size() - (head_end + 4);

    size_t up = send_until_blocked(client, FLOOD_LIMIT_BYTES, 300);
    EXPECT_GT(up, 0u);
    EXPECT_LT(up, HELD_AT_MOST_BYTES) << "the client was read on while the backend read nothing";
    EXPECT_TRUE(drain_bytes(backend_fd, up - body_seen)) << "request body bytes lost";

    ASSERT_TRUE(send_text(backend_fd, "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n"));
    size_t down = send_until_blocked(backend_fd, FLOOD_LIMIT_BYTES, 300);
    EXPECT_GT(down, 0u);
    EXPECT_LT(down, HELD_AT_MOST_BYTES) << "the backend was read on while the client read nothing";
    std::string head = recv_until(client, "\r\n\r\n");
    size_t answer_head_end = head.find("\r\n\r\n");
    ASSERT_NE(answer_head_end, std::string::npos);
    EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head.substr(0, 40);
    EXPECT_TRUE(drain_bytes(client, down - (head.size() - (answer_head_end + 4)))) << "response body bytes lost";

    close(client);
    close(backend_fd);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 5000));
    close(raw_listener);
}
