// TLS sessions on the main port with real clients: handshakes with curl, openssl and Python,
// forwarding over TLS, full-duplex relays, many handshakes at once, broken clients and stops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_proxy.h"
#include "support/certificates.h"
#include "support/clock.h"
#include "support/configs.h"
#include "support/counts.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/net.h"
#include "support/process.h"
#include "support/report.h"
#include "support/threaded_backend.h"

namespace {

std::string g_dir;
std::string g_script;
TestPki g_pki;
std::string g_client_hello;   // a real ClientHello record, for the broken-client cases

const char BODY[] = "hello over tls\n";

// ---- An in-test backend: one thread per connection, the head recorded ----

// Called with the connected socket and the bytes that arrived after the head.
using BackendHandler = std::function<void(int fd, const std::string &head, const std::string &rest)>;

struct TestBackend : ThreadedBackend {
    BackendHandler handler;
    std::vector<std::string> heads;
    // Stops the threads, which use this record, before it goes: also when an assertion ends the
    // test that owns it early.
    ~TestBackend();
};

void backend_serve(TestBackend *b, int fd)
{
    pthread_setname_np(pthread_self(), "test-backend");
    set_socket_timeout(fd, 60000);
    std::string data = recv_until(fd, "\r\n\r\n");
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos)
        return;
    std::string head = data.substr(0, end + 4);
    {
        std::lock_guard<std::mutex> lock(b->mutex);
        b->heads.push_back(head);
    }
    b->handler(fd, head, data.substr(end + 4));
}

bool backend_start(TestBackend *b, BackendHandler handler)
{
    b->handler = std::move(handler);
    return threaded_backend_start(b, [b](int fd, int) { backend_serve(b, fd); }, 256);
}

void backend_stop(TestBackend *b)
{
    threaded_backend_stop(b);
}

TestBackend::~TestBackend() { backend_stop(this); }

// Connections the backend still serves; each holds a descriptor and a thread of this process.
int backend_open_connections(TestBackend *b)
{
    return b->open;
}

// Polls until this process holds fds descriptors and tasks threads besides those of the
// backend's open connections; false after timeout_ms.
bool wait_counts_beside_backend(TestBackend *b, int fds, int tasks, int timeout_ms)
{
    for (long long end = now_ms() + timeout_ms; now_ms() <= end; usleep(10000)) {
        int serving = backend_open_connections(b);
        if (open_fd_count() == fds + serving && thread_count() == tasks + serving)
            return true;
    }
    return false;
}

std::string last_head(TestBackend *b)
{
    std::lock_guard<std::mutex> lock(b->mutex);
    return b->heads.empty() ? std::string() : b->heads.back();
}

// Answers one request with BODY and closes.
void answer_body(int fd, const std::string &, const std::string &)
{
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strlen(BODY)) +
                      "\r\nConnection: close\r\n\r\n" + BODY);
}

// Answers every request on the connection, keeping it open.
void answer_keep_alive(int fd, const std::string &, const std::string &)
{
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if (!send_text(fd, response))
        return;
    char buf[4096];
    while (recv(fd, buf, sizeof buf, 0) > 0)
        if (!send_text(fd, response))
            return;
}

// Answers every request head on the connection, also those that came along with the first.
void answer_each_request(int fd, const std::string &, const std::string &rest)
{
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    std::string pending = rest;
    if (!send_text(fd, response))
        return;
    char buf[4096];
    for (;;) {
        size_t end;
        while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
            pending.erase(0, end + 4);
            if (!send_text(fd, response))
                return;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        pending.append(buf, (size_t)n);
    }
}

// Streams a response of up to 256 MiB, ending early once the other side breaks off.
void stream_forever(int fd, const std::string &, const std::string &)
{
    std::string chunk(65536, '\0');
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = (char)(i * 131 + 7);
    bool sending = send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n");
    for (int i = 0; sending && i < 4096; i++)
        sending = send_text(fd, chunk);
}

// ---- Byte streams and digests ----

std::string pseudo_random_bytes(size_t length, uint64_t seed)
{
    std::string out(length, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i < length; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&out[i], &x, std::min<size_t>(8, length - i));
    }
    return out;
}

// What the duplex backend saw and sent. The backend's handler threads write it until the backend
// is stopped, so they share its ownership: a test body that returns early on a failed assertion
// leaves them nothing out of scope.
struct DuplexRecord {
    std::atomic<bool> respond_after_upload{false};
    // Progress of the transfer under way, readable at any time: where a transfer stalls.
    std::atomic<size_t> upload_received{0};
    std::atomic<size_t> download_sent{0};
    std::mutex mutex;
    std::condition_variable changed;   // signalled on each completed transfer
    std::string up_sha;
    size_t up_length = 0;
    std::string down_sha;
    int completed = 0;   // transfers whose digests are stored
};

long header_number(const std::string &head, const std::string &name)
{
    size_t at = head.find("\r\n" + name + ": ");
    return at == std::string::npos ? -1 : strtol(head.c_str() + at + name.size() + 4, nullptr, 10);
}

// Sends all of data, counting the bytes the socket took; false once the peer is gone.
bool send_counted(int fd, const std::string &data, std::atomic<size_t> *sent)
{
    const size_t CHUNK = 65536;
    for (size_t done = 0; done < data.size();) {
        ssize_t n = send(fd, data.data() + done, std::min(CHUNK, data.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
        *sent = done;
    }
    return true;
}

// Sends X-Download bytes to the client while it reads Content-Length bytes from it; with
// respond_after_upload it stays silent until the whole upload has arrived. The digests are
// taken before the record is locked, so a waiting test never waits on hashing.
BackendHandler duplex_handler(std::shared_ptr<DuplexRecord> record)
{
    return [record](int fd, const std::string &head, const std::string &rest) {
        size_t up = (size_t)header_number(head, "Content-Length");
        size_t down = (size_t)header_number(head, "X-Download");
        record->upload_received = rest.size();
        record->download_sent = 0;
        std::string download = pseudo_random_bytes(down, 0x9e3779b97f4a7c15ull);
        auto send_download = [&] {
            if (send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(down) + "\r\n\r\n"))
                send_counted(fd, download, &record->download_sent);
        };
        const bool after = record->respond_after_upload;
        std::thread sender;
        if (!after)
            sender = std::thread(send_download);
        std::string upload = rest;
        upload.reserve(up);
        char buf[65536];
        while (upload.size() < up) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            upload.append(buf, (size_t)n);
            record->upload_received = upload.size();
        }
        if (after)
            sender = std::thread(send_download);
        sender.join();
        std::string up_sha = sha256_hex(upload);
        std::string down_sha = sha256_hex(download);
        std::lock_guard<std::mutex> lock(record->mutex);
        record->up_sha = up_sha;
        record->up_length = upload.size();
        record->down_sha = down_sha;
        record->completed++;
        record->changed.notify_all();
    };
}

// Waits until the backend has stored its digests of the completed-th transfer; false after
// timeout_ms. The lock is free while it waits, so the handler can store them.
bool wait_completed(DuplexRecord *record, int completed, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(record->mutex);
    return record->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return record->completed >= completed; });
}

// Where the backend's part of the transfer under way stands, for failure messages.
std::string backend_progress(const DuplexRecord &record)
{
    return "backend received " + std::to_string(record.upload_received.load()) + " upload bytes and sent " +
           std::to_string(record.download_sent.load()) + " download bytes; proxy: " + proxy_runtime_status();
}

// ---- Clients ----

// Runs the Python client; its output, error output included.
std::string python(const std::string &arguments)
{
    std::string out;
    run_command("timeout 120 python3 '" + g_script + "' " + arguments + " 2>&1", &out);
    return out;
}

std::string field(const std::string &text, const std::string &name)
{
    size_t at = text.find(name + " ");
    if (at == std::string::npos)
        return std::string();
    size_t start = at + name.size() + 1;
    return text.substr(start, text.find('\n', start) - start);
}

std::string from_hex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((char)strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// Reads until the peer ends the connection; timed_out tells whether the read gave up instead.
std::string read_until_end(int fd, bool *timed_out)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, (size_t)n);
            continue;
        }
        *timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return out;
    }
}

// What a failed wait_process_counts leaves behind: the counts against the ones expected.
std::string process_counts(int fds, int tasks)
{
    return "descriptors " + std::to_string(open_fd_count()) + " (want " + std::to_string(fds) + "), threads " +
           std::to_string(thread_count()) + " (want " + std::to_string(tasks) + "); open: " + open_fd_list() +
           "; threads: " + thread_list();
}

class TlsSessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_dir = make_temp_dir();
        ASSERT_FALSE(g_dir.empty());
        ASSERT_TRUE(shared_test_pki(&g_pki));
        g_script = support_file_path("tls_client.py");
        g_client_hello = from_hex(field("hello " + python("hello 0 '" + g_pki.ca_cert + "'"), "hello"));
        // The record that starts a handshake: content type 22.
        ASSERT_GT(g_client_hello.size(), 100u);
        ASSERT_EQ(g_client_hello[0], 0x16) << "not a handshake record";
        ASSERT_TRUE(start_runtime_threads_at_rest(3000)) << "a joined thread stayed listed";
    }

    static void TearDownTestSuite() { remove_tree(g_dir); }

    void SetUp() override
    {
        port_ = free_port();
        fds_before_ = open_fd_count();
        threads_before_ = thread_count();
    }

    // Also lets the joined threads leave the kernel's list, so that the next test's counts, taken
    // while its proxy runs, are not one thread too many.
    void TearDown() override
    {
        proxy_stop();
        backend_stop(&backend_);
        EXPECT_TRUE(wait_process_counts(fds_before_, threads_before_, 3000))
            << process_counts(fds_before_, threads_before_);
    }

    void start_proxy(const std::string &cert, const std::string &key)
    {
        port_ = start_on_free_port([&](int port) { return tls_config(port, backend_.port, cert, key); });
        ASSERT_NE(port_, -1) << proxy_last_error();
    }

    std::string py(const std::string &mode, const std::string &arguments = "")
    {
        return python(mode + " " + std::to_string(port_) + " '" + g_pki.ca_cert + "' " + arguments);
    }

    // The head that reached the backend carries the proxy's X-Forwarded-Proto alone.
    void expect_forwarded_as_https()
    {
        std::string head = last_head(&backend_);
        EXPECT_NE(head.find("\r\nX-Forwarded-Proto: https\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("X-Forwarded-Proto: http\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nX-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << head;
    }

    // Waits for the sessions to be counted, since connections that closed at once may still sit
    // in the accept queue, and then for them to end.
    void expect_counters(long total, long hits)
    {
        EXPECT_TRUE(wait_status_number("total_connections", total, 5000));
        EXPECT_TRUE(wait_status_number("active_connections", 0, 5000));
        std::string report = proxy_runtime_status();
        EXPECT_EQ(status_number(report, "total_connections"), total) << report;
        EXPECT_EQ(status_number(report, "hits"), hits) << report;
        EXPECT_EQ(status_number(report, "errors"), 0) << report;
    }

    int port_ = 0;
    int fds_before_ = 0;
    int threads_before_ = 0;
    TestBackend backend_;
};

// ---- Handshakes ----

TEST_F(TlsSessionTest, RealClientsVerifyTheServerAndReachTheBackendOverTls)
{
    ASSERT_TRUE(backend_start(&backend_, answer_body));
    struct Certificate {
        const char *name;
        std::string cert, key;
    };
    const Certificate certificates[] = {
        {"RSA-2048 leaf", g_pki.rsa_cert, g_pki.rsa_key},
        {"ECDSA P-256 leaf", g_pki.ec_cert, g_pki.ec_key},
        {"leaf and intermediate", g_pki.chain_cert, g_pki.chain_key},
    };
    const std::string ca = "'" + g_pki.ca_cert + "'";
    const std::string request = "GET /openssl HTTP/1.1\\r\\nHost: localhost\\r\\nX-Forwarded-Proto: http\\r\\n"
                                "Connection: close\\r\\n\\r\\n";
    long requests = 0;
    for (const Certificate &certificate : certificates) {
        SCOPED_TRACE(certificate.name);
        start_proxy(certificate.cert, certificate.key);
        const std::string port = std::to_string(port_);
        for (const char *version : {"1.2", "1.3"}) {
            SCOPED_TRACE(version);
            const std::string v = version;
            const std::string expected_protocol = "TLSv" + v;
            // Both names of the leaf's subjectAltName are checked by some client.
            const std::string host = certificate.key == g_pki.ec_key ? "127.0.0.1" : "localhost";
            struct Client {
                const char *name;
                std::string command;
                std::string verified;
                std::string protocol;
            };
            const Client clients[] = {
                {"curl",
                 "curl -sS -v --max-time 20 --cacert " + ca + " --resolve localhost:" + port + ":127.0.0.1" +
                     (v == "1.2" ? " --tlsv1.2 --tls-max 1.2" : " --tlsv1.3") +
                     " -H 'X-Forwarded-Proto: http' https://" + host + ":" + port + "/curl 2>&1",
                 "SSL certificate verify ok", "SSL connection using " + expected_protocol},
                {"openssl s_client",
                 "printf '" + request + "' | timeout 20 openssl s_client -brief -ign_eof -connect 127.0.0.1:" +
                     port + " -CAfile " + ca + " -verify_return_error " +
                     (host == "localhost" ? "-verify_hostname localhost" : "-verify_ip 127.0.0.1") +
                     (v == "1.2" ? " -tls1_2" : " -tls1_3") + " 2>&1",
                 "Verification: OK", "Protocol version: " + expected_protocol},
                // Python's default context requires a valid chain and a matching name, or fails.
                {"python ssl",
                 "timeout 20 python3 '" + g_script + "' get " + port + " " + ca + " " + v + " " + host + " 2>&1",
                 "HTTP/1.1 200 OK", "version " + expected_protocol},
            };
            for (const Client &client : clients) {
                SCOPED_TRACE(client.name);
                std::string out;
                EXPECT_EQ(run_command(client.command, &out), 0) << out;
                EXPECT_NE(out.find(client.verified), std::string::npos) << out;
                EXPECT_NE(out.find(client.protocol), std::string::npos) << out;
                EXPECT_NE(out.find(BODY), std::string::npos) << out;
                requests++;
                expect_forwarded_as_https();
            }
        }
        expect_counters(6, 6);
        proxy_stop();
    }
    EXPECT_EQ(backend_.accepted.load(), requests);
}

TEST_F(TlsSessionTest, TwoHundredSimultaneousHandshakesAllSucceed)
{
    ASSERT_TRUE(backend_start(&backend_, answer_body));
    start_proxy(g_pki.rsa_cert, g_pki.rsa_key);
    std::string out = py("many", "200");
    EXPECT_EQ(field(out, "ok"), "200") << out;
    expect_counters(200, 200);
    EXPECT_EQ(backend_.accepted.load(), 200);
}

// ---- Session behaviour ----

TEST_F(TlsSessionTest, PlainHttpToTheTlsPortGetsNoHttpResponse)
{
    ASSERT_TRUE(backend_start(&backend_, answer_body));
    start_proxy(g_pki.rsa_cert, g_pki.rsa_key);
    int fd = connect_loopback(port_);
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    bool timed_out = false;
    std::string answer = read_until_end(fd, &timed_out);
    close(fd);
    EXPECT_FALSE(timed_out) << "the proxy did not end the connection";
    EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
    expect_counters(1, 0);
    EXPECT_EQ(backend_.accepted.load(), 0);
}

TEST_F(TlsSessionTest, ClientClosingAfterTheHandshakeEndsTheSessionAtOnce)
{
    ASSERT_TRUE(backend_start(&backend_, answer_body));
    start_proxy(g_pki.ec_cert, g_pki.ec_key);
    long total = 0;
    for (const char *version : {"1.2", "1.3"}) {
        for (const char *how : {"nothing", "partial", "notify"}) {
            SCOPED_TRACE(std::string(version) + " " + how);
            std::string out = py("handshake_close", std::string(version) + " " + how);
            EXPECT_NE(out.find("closed"), std::string::npos) << out;
            total++;
            // Without a stop or a backend involved, only the end of the stream ends the session.
            EXPECT_TRUE(wait_status_number("active_connections", 0, 2000));
            EXPECT_EQ(status_number(proxy_runtime_status(), "total_connections"), total);
        }
    }
    expect_counters(total, 0);
    EXPECT_EQ(backend_.accepted.load(), 0);
}

TEST_F(TlsSessionTest, BadGatewayIsFollowedByCloseNotifyAndTheEndOfTheConnection)
{
    // A route for another host gives "no matching route"; a backend port nobody listens on
    // gives "backend connection failed".
    RefusedPort closed;
    ASSERT_NE(closed.fd, -1);
    const int closed_port = closed.port;
    struct Case {
        const char *name;
        std::string routes;
        std::string response;
        long errors;
    };
    const Case cases[] = {
        {"no matching route",
         "[{\"host\":\"elsewhere.example\",\"target_port\":" + std::to_string(closed_port) + "}]",
         NO_ROUTE_RESPONSE,
         0},
        {"backend connection failed", "[{\"target_port\":" + std::to_string(closed_port) + "}]",
         BACKEND_FAILED_RESPONSE,
         1},
    };
    for (const Case &c : cases) {
        for (const char *version : {"1.2", "1.3"}) {
            SCOPED_TRACE(std::string(c.name) + " " + version);
            port_ = start_on_free_port([&](int port) {
                return "{\"listen_port\":" + std::to_string(port) + ",\"tls_cert\":\"" + g_pki.rsa_cert +
                       "\",\"tls_key\":\"" + g_pki.rsa_key + "\",\"routes\":" + c.routes + "}";
            });
            ASSERT_NE(port_, -1) << proxy_last_error();
            std::string out = py("expect_close_notify", version);
            EXPECT_EQ(out, c.response + "\nclose_notify\neof\n");
            EXPECT_TRUE(wait_status_number("active_connections", 0, 5000));
            EXPECT_EQ(status_number(proxy_runtime_status(), "errors"), c.errors);
            proxy_stop();
        }
    }
}

// ---- Both directions through one TLS session ----

TEST_F(TlsSessionTest, FullDuplexAndOneSidedTransfersArriveIntact)
{
    auto record = std::make_shared<DuplexRecord>();
    ASSERT_TRUE(backend_start(&backend_, duplex_handler(record)));
    start_proxy(g_pki.ec_cert, g_pki.ec_key);
    const size_t MIB32 = 32u << 20;
    struct Case {
        const char *name;
        size_t up, down;
        bool respond_after_upload;
    };
    // The one-sided cases keep one direction idle: the client sends nothing after its head
    // while the backend streams, or the backend stays silent while the client uploads.
    const Case cases[] = {
        {"32 MiB each way at once", MIB32, MIB32, false},
        {"download, client idle", 0, MIB32, false},
        {"upload, backend idle", MIB32, 0, true},
    };
    int total = 0;
    for (const Case &c : cases) {
        for (const char *version : {"1.2", "1.3"}) {
            SCOPED_TRACE(std::string(c.name) + " TLS " + version);
            record->respond_after_upload = c.respond_after_upload;
            std::string out = py("duplex", std::string(version) + " " + std::to_string(c.up) + " " +
                                               std::to_string(c.down));
            total++;
            EXPECT_EQ(field(out, "version"), std::string("TLSv") + version) << out;
            EXPECT_EQ(field(out, "down_len"), std::to_string(c.down)) << out;
            EXPECT_TRUE(wait_status_number("active_connections", 0, 10000)) << backend_progress(*record);
            // The backend may still be taking in the last upload bytes when the client is done.
            ASSERT_TRUE(wait_completed(record.get(), total, 10000)) << backend_progress(*record) << "\n" << out;
            std::lock_guard<std::mutex> lock(record->mutex);
            ASSERT_EQ(record->completed, total);
            EXPECT_EQ(record->up_length, c.up);
            EXPECT_EQ(field(out, "up_sha"), record->up_sha) << out;
            EXPECT_EQ(field(out, "down_sha"), record->down_sha) << out;
        }
    }
    expect_counters(total, total);
}

// The head reader takes at most 16383 bytes, so of one full record of 16384 the session keeps a
// byte back: the relay must read it without waiting for the client, which sends nothing more.
TEST_F(TlsSessionTest, BytesTheSessionHoldsBackAreRelayedWithoutMoreFromTheClient)
{
    auto record = std::make_shared<DuplexRecord>();
    record->respond_after_upload = true;
    ASSERT_TRUE(backend_start(&backend_, duplex_handler(record)));
    start_proxy(g_pki.ec_cert, g_pki.ec_key);
    for (const char *version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        std::string out = py("one_record", std::string(version) + " 16384");
        EXPECT_EQ(field(out, "answered"), "HTTP/1.1 200 OK") << out;
    }
    expect_counters(2, 2);
    // The backend stores its record just after it has answered.
    EXPECT_TRUE(wait_completed(record.get(), 2, 10000)) << backend_progress(*record);
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_EQ(record->completed, 2);
}

// Two records that arrive together: reading the first one takes the second from the socket too,
// and the relay must pass it on without waiting for more from the client.
TEST_F(TlsSessionTest, RecordsThatArriveTogetherAreAllRelayed)
{
    ASSERT_TRUE(backend_start(&backend_, answer_each_request));
    start_proxy(g_pki.ec_cert, g_pki.ec_key);
    for (const char *version : {"1.2", "1.3"}) {
        SCOPED_TRACE(version);
        std::string out = py("two_records", version);
        EXPECT_EQ(field(out, "answers"), "2") << out;
    }
    expect_counters(2, 2);
}

// ---- Clients that go away ----

TEST_F(TlsSessionTest, ClientsVanishingMidResponseNeverRaiseSigpipe)
{
    // The test process keeps the default SIGPIPE disposition: a write into a dead connection
    // that raised the signal would end it here.
    ASSERT_TRUE(backend_start(&backend_, stream_forever));
    start_proxy(g_pki.rsa_cert, g_pki.rsa_key);
    const int fds = open_fd_count();
    const int tasks = thread_count();
    std::string out = py("vanish", "20");
    EXPECT_EQ(field(out, "vanished"), "20") << out;
    expect_counters(20, 20);
    retire_parked_session_threads();
    // The proxy closes its end of each backend connection with a FIN. Behind a zero window the
    // streaming worker of the backend may then wait in its send until the kernel drops the
    // orphaned socket, a minute later; what it holds is the backend's, not the proxy's.
    EXPECT_TRUE(wait_counts_beside_backend(&backend_, fds, tasks, 5000))
        << process_counts(fds, tasks) << "; backend connections open: " << backend_open_connections(&backend_);
    out = py("vanish", "1");
    EXPECT_EQ(field(out, "vanished"), "1") << out;
    expect_counters(21, 21);
}

TEST_F(TlsSessionTest, BrokenClientHellosAndVanishingHandshakesLeaveTheProxyServing)
{
    ASSERT_TRUE(backend_start(&backend_, answer_body));
    start_proxy(g_pki.rsa_cert, g_pki.rsa_key);
    const std::string noise = pseudo_random_bytes(1024, 42);
    const std::string hello = g_client_hello;
    struct Case {
        const char *name;
        std::string bytes;
        bool wait_for_proxy;   // the proxy must end the connection by itself
        bool reset;            // the client ends with a reset instead of a FIN
    };
    const Case cases[] = {
        {"noise instead of a ClientHello", "\x47" + noise, true, false},
        // A ClientHello message whose 252 bytes are noise; a longer announced message would
        // rightly have the proxy wait for its remaining records.
        {"ClientHello full of noise", std::string("\x16\x03\x01\x01\x00\x01\x00\x00\xfc", 9) + noise.substr(0, 252),
         true, false},
        {"record length over the limit", std::string("\x16\x03\x03\xff\xff", 5) + noise, true, false},
        {"record header cut short", std::string("\x16\x03\x01", 3), false, false},
        {"record cut short", std::string("\x16\x03\x01\x40\x00", 5) + noise.substr(0, 100), false, false},
        {"half a ClientHello", hello.substr(0, hello.size() / 2), false, false},
        {"half a ClientHello, reset", hello.substr(0, hello.size() / 2), false, true},
        {"ClientHello, then gone", hello, false, false},
        {"ClientHello, then reset", hello, false, true},
        {"connect and close", std::string(), false, false},
    };
    const int fds = open_fd_count();
    const int tasks = thread_count();
    long total = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_loopback(port_);
        ASSERT_NE(fd, -1);
        total++;
        EXPECT_TRUE(c.bytes.empty() || send_text(fd, c.bytes));
        if (c.wait_for_proxy) {
            bool timed_out = false;
            std::string answer = read_until_end(fd, &timed_out);
            EXPECT_FALSE(timed_out) << "the proxy kept a broken handshake open";
            EXPECT_EQ(answer.find("HTTP/"), std::string::npos);
        }
        if (c.reset)
            close_with_reset(fd);
        else
            close(fd);
        EXPECT_TRUE(wait_status_number("active_connections", 0, 5000));
    }
    expect_counters(total, 0);
    retire_parked_session_threads();
    EXPECT_TRUE(wait_process_counts(fds, tasks, 5000)) << process_counts(fds, tasks);
    EXPECT_EQ(backend_.accepted.load(), 0);
    // Still serving.
    std::string out = py("get", "1.2 localhost");
    EXPECT_NE(out.find(BODY), std::string::npos) << out;
    expect_counters(total + 1, 1);
}

// ---- Stop with TLS connections still open ----

TEST_F(TlsSessionTest, StopEndsOpenTlsConnectionsAndARestartIsUntouchedByThem)
{
    // "/stuck" streams without end to a client that does not read, anything else is answered
    // on a kept-alive connection.
    ASSERT_TRUE(backend_start(&backend_, [](int fd, const std::string &head, const std::string &rest) {
        if (head.rfind("GET /stuck ", 0) == 0)
            stream_forever(fd, head, rest);
        else
            answer_keep_alive(fd, head, rest);
    }));
    TestBackend second;
    ASSERT_TRUE(backend_start(&second, answer_body));
    start_proxy(g_pki.rsa_cert, g_pki.rsa_key);

    // Three sessions that would outlive the drain: idle after a served request, with the
    // proxy's writer waiting for room at a client that stopped reading, and in the middle of
    // the handshake.
    struct IdleClient {
        const char *mode;
        std::string ready, go, log;
        pid_t pid;
    };
    IdleClient clients[] = {{"idle_then_send", "", "", "", -1}, {"stuck", "", "", "", -1}};
    for (IdleClient &client : clients) {
        const std::string base = g_dir + "/" + client.mode;
        client.ready = base + "-ready";
        client.go = base + "-go";
        client.log = base + ".log";
        unlink(client.ready.c_str());
        unlink(client.go.c_str());
        unlink(client.log.c_str());
        client.pid = spawn_process(
            {"python3", g_script, client.mode, std::to_string(port_), g_pki.ca_cert, client.ready, client.go},
            client.log);
    }
    int handshaking = connect_loopback(port_);
    ASSERT_NE(handshaking, -1);
    ASSERT_TRUE(send_text(handshaking, g_client_hello.substr(0, 20)));
    for (IdleClient &client : clients) {
        struct stat info;
        for (int i = 0; i < 1000 && stat(client.ready.c_str(), &info) != 0; i++)
            usleep(10000);
        ASSERT_EQ(stat(client.ready.c_str(), &info), 0) << client.mode << ": " << read_file(client.log);
    }
    EXPECT_TRUE(wait_status_number("active_connections", 3, 5000));

    // The drain waits its 5 s; the sessions are then ended, the blocked writer included.
    EXPECT_EQ(proxy_stop(), 0);
    EXPECT_EQ(status_number(proxy_runtime_status(), "active_connections"), 0);

    // A new run with another certificate and another backend.
    ASSERT_EQ(proxy_start(tls_config(port_, second.port, g_pki.ec_cert, g_pki.ec_key).c_str()), 0)
        << proxy_last_error();
    for (IdleClient &client : clients)
        write_file(client.go, "");
    (void)send_text(handshaking, g_client_hello.substr(20));
    bool timed_out = false;
    read_until_end(handshaking, &timed_out);
    EXPECT_FALSE(timed_out);
    close(handshaking);
    for (IdleClient &client : clients) {
        int status = 0;
        bool reaped = false;
        for (int i = 0; i < 1000 && !reaped; i++) {
            reaped = waitpid(client.pid, &status, WNOHANG) == client.pid;
            if (!reaped)
                usleep(10000);
        }
        if (!reaped)
            stop_process(client.pid);
    }
    std::string idle_log = read_file(clients[0].log);
    EXPECT_EQ(idle_log.find("answered"), std::string::npos) << idle_log;
    EXPECT_NE(idle_log.find("closed"), std::string::npos) << idle_log;
    std::string stuck_log = read_file(clients[1].log);
    EXPECT_NE(stuck_log.find("done"), std::string::npos) << stuck_log;

    // Nothing of the old connections reached the new run, which serves as usual.
    std::string report = proxy_runtime_status();
    EXPECT_EQ(status_number(report, "total_connections"), 0) << report;
    EXPECT_EQ(second.accepted.load(), 0);
    std::string out = py("get", "1.3 localhost");
    EXPECT_NE(out.find(BODY), std::string::npos) << out;
    expect_counters(1, 1);
    proxy_stop();
    backend_stop(&second);
}

}  // namespace
