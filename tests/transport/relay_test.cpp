// The relay end to end with curl, nginx and python: large transfers, keep-alive, close-delimited
// responses, vanishing peers, byte streams and half-closes; every case on both ways of moving a
// plain client's bytes, zero copy and the buffer.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "transport/splice_relay.h"
#include "quorvel_proxy.h"
#include "support/clock.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/net.h"
#include "support/nginx.h"
#include "support/pattern_backend.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/python_backend.h"
#include "support/report.h"

namespace {

constexpr size_t BIG_SIZE = 64u << 20;

class Relay : public ProxyRunTest, public ::testing::WithParamInterface<bool> {
protected:
    static std::string dir;
    static std::string big;       // the content of big.bin, served by nginx and uploaded by curl
    static pid_t nginx_pid;
    static int nginx_port;
    static pid_t python_pid;
    static int python_port;

    static void SetUpTestSuite()
    {
        dir = make_temp_dir();
        mkdir((dir + "/www").c_str(), 0755);
        // Pseudo-random bytes, so that a lost, doubled or reordered chunk changes the content.
        big.resize(BIG_SIZE);
        uint64_t state = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i < BIG_SIZE; i += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            memcpy(&big[i], &state, 8);
        }
        write_file(dir + "/www/big.bin", big);
        nginx_pid = start_nginx(dir + "/www", &nginx_port, dir);
        std::vector<int> ports;
        python_pid = start_python_backend(1, &ports);
        python_port = ports.empty() ? 0 : ports[0];
        start_runtime_threads();
    }
    static void TearDownTestSuite()
    {
        stop_process(nginx_pid);
        stop_process(python_pid);
        remove_tree(dir);
        big.clear();
        big.shrink_to_fit();
    }

    void SetUp() override
    {
        ASSERT_GT(nginx_pid, 0) << "nginx did not start";
        ASSERT_GT(python_pid, 0) << "python backend did not start";
        splice_set_enabled(GetParam());
        ProxyRunTest::SetUp();
    }
    void TearDown() override
    {
        ProxyRunTest::TearDown();
        splice_set_enabled(true);
    }
    std::string url(const std::string &path) const { return "'http://127.0.0.1:" + std::to_string(port) + path + "'"; }

};

std::string Relay::dir;
std::string Relay::big;
pid_t Relay::nginx_pid = -1;
int Relay::nginx_port = 0;
pid_t Relay::python_pid = -1;
int Relay::python_port = 0;

TEST_P(Relay, LargeDownloadArrivesIntact)
{
    start({{"", "/", nginx_port, ""}});
    std::string out = dir + "/download.bin";
    std::string code;
    ASSERT_EQ(run_command("curl -sS --max-time 60 -o '" + out + "' -w '%{http_code}' " + url("/big.bin"), &code), 0);
    EXPECT_EQ(code, "200");
    std::string got = read_file(out);
    unlink(out.c_str());
    ASSERT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big) << "the download differs from the file";
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(route_status_number(proxy_runtime_status(), 0, "hits"), 1);
}

TEST_P(Relay, LargeUploadArrivesIntact)
{
    start({{"", "/", python_port, ""}});
    std::string answer;
    ASSERT_EQ(run_command("curl -sS --max-time 60 --data-binary '@" + dir + "/www/big.bin' " + url("/upload"), &answer),
              0);
    EXPECT_EQ(answer, sha256_hex(big) + "\n");
}

// curl sends both requests on one connection; the second, whose path belongs to the other route,
// reaches the first backend without forwarding lines added.
TEST_P(Relay, KeptAliveConnectionStaysWithItsBackend)
{
    start({{"", "/a", python_port, ""}, {"", "/b", nginx_port, ""}});
    std::string out;
    ASSERT_EQ(run_command("curl -sS -i --max-time 10 -w '[connects %{num_connects}]' " + url("/a/echo") + " " +
                              url("/b/echo"),
                          &out),
              0);
    size_t split = out.find("[connects 1]");
    ASSERT_NE(split, std::string::npos) << out;
    std::string first = out.substr(0, split);
    std::string second = out.substr(split);
    EXPECT_NE(second.find("[connects 0]"), std::string::npos) << "curl opened a second connection: " << out;
    std::string from_python = "X-Backend-Port: " + std::to_string(python_port) + "\r\n";
    EXPECT_NE(first.find(from_python), std::string::npos) << first;
    EXPECT_NE(second.find(from_python), std::string::npos) << second;
    EXPECT_NE(first.find("GET /a/echo HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(first.find("X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\n"), std::string::npos) << first;
    EXPECT_NE(second.find("GET /b/echo HTTP/1.1\r\n"), std::string::npos);
    EXPECT_EQ(second.find("X-Forwarded-"), std::string::npos) << second;
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    std::string text = proxy_runtime_status();
    EXPECT_EQ(status_number(text, "total_connections"), 1);
    EXPECT_EQ(route_status_number(text, 0, "hits"), 1);
    EXPECT_EQ(route_status_number(text, 1, "hits"), 0);
}

// A response delimited by the backend's close: the client that sends nothing more must see the
// close soon after the backend's, not only when it speaks again.
TEST_P(Relay, BackendCloseReachesAQuietClientPromptly)
{
    int backend_port = 0;
    int listener = listen_loopback(4, &backend_port);
    ASSERT_NE(listener, -1);
    start({{"", "/raw", backend_port, ""}, {"", "/", python_port, ""}});
    const std::string response = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the close";
    for (int round = 0; round < 3; round++) {
        int client = connect_loopback(port);
        ASSERT_NE(client, -1);
        set_socket_timeout(client, 5000);
        ASSERT_TRUE(send_text(client, "GET /raw HTTP/1.1\r\nHost: h\r\n\r\n"));
        int backend = accept_timeout(listener, 5000);
        ASSERT_NE(backend, -1);
        recv_until(backend, "\r\n\r\n");
        ASSERT_TRUE(send_text(backend, response));
        close(backend);
        long long closed_at = now_ms();
        std::string got;
        EXPECT_TRUE(recv_to_close(client, &got)) << "the client connection stayed open";
        EXPECT_LT(now_ms() - closed_at, 1000);
        EXPECT_EQ(got, response);
        close(client);
    }
    close(listener);

    // The same with a real server and client: curl reads the body until the close.
    std::string body;
    ASSERT_EQ(run_command("curl -sS --max-time 5 " + url("/close?size=1000000"), &body), 0);
    EXPECT_EQ(body, std::string(1000000, 'x'));
}

// Clients that go away in the middle of a download, backends that go away in the middle of an
// upload, and 502 answers to clients that are gone: each of these writes meets a closed peer.
// The default SIGPIPE disposition stays, so a single write that raised it would end this process.
TEST_P(Relay, PeersThatVanishDoNotEndTheProcess)
{
    struct sigaction current;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL);
    RefusedPort refused;
    ASSERT_NE(refused.fd, -1);
    start({{"", "/big.bin", nginx_port, ""}, {"", "/drop", python_port, ""}, {"", "/refused", refused.port, ""},
           {"", "/ok", python_port, ""}});

    for (int round = 0; round < 6; round++) {
        int client = connect_loopback(port);
        ASSERT_NE(client, -1);
        ASSERT_TRUE(send_text(client, "GET /big.bin HTTP/1.1\r\nHost: h\r\n\r\n"));
        char buf[65536];
        size_t got = 0;
        while (got < (256u << 10)) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got += (size_t)n;
        }
        if (round % 2 == 0) {
            linger abort_on_close = {1, 0};
            setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        } else {
            // Let the relay block on the full window, then half-close before the reset: the
            // proxy's socket then fails its next send with EPIPE, the error that raises SIGPIPE.
            usleep(100000);
            shutdown(client, SHUT_WR);
        }
        close(client);
    }

    const std::string chunk(1 << 20, 'u');
    for (int round = 0; round < 4; round++) {
        int client = connect_loopback(port);
        ASSERT_NE(client, -1);
        ASSERT_TRUE(send_text(client, "POST /drop?after=65536 HTTP/1.1\r\nHost: h\r\nContent-Length: 8388608\r\n\r\n"));
        // The backend leaves after 64 KiB; a send may fail once the proxy has closed the client.
        for (int i = 0; i < 8 && send_text(client, chunk); i++) {
        }
        std::string rest;
        EXPECT_TRUE(recv_to_close(client, &rest));
        EXPECT_EQ(rest, "");
        close(client);
    }

    for (int round = 0; round < 8; round++) {
        int client = connect_loopback(port);
        ASSERT_NE(client, -1);
        ASSERT_TRUE(send_text(client, round % 2 ? "GET /nowhere HTTP/1.1\r\n\r\n" : "GET /refused HTTP/1.1\r\n\r\n"));
        linger abort_on_close = {1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        close(client);
    }

    // No session open is not enough: the last clients may still wait in the listen backlog.
    ASSERT_TRUE(wait_status_number("total_connections", 6 + 4 + 8, 5000));
    ASSERT_TRUE(wait_status_number("active_connections", 0, 5000));
    std::string answer = http_exchange(port, "GET /ok HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    std::string text = proxy_runtime_status();
    EXPECT_EQ(status_number(text, "total_connections"), 6 + 4 + 8 + 1);
    EXPECT_EQ(route_status_number(text, 0, "hits"), 6);
    EXPECT_EQ(route_status_number(text, 1, "hits"), 4);
    EXPECT_EQ(route_status_number(text, 2, "errors"), 4);
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << "the proxy changed the host's SIGPIPE disposition";
}

// Pipes this process holds open; the zero-copy relay moves its bytes through pipes of its own.
int open_pipe_count(void)
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent *entry = readdir(dir)) {
        char target[64] = "";
        std::string path = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && strncmp(target, "pipe:", 5) == 0)
            count++;
    }
    closedir(dir);
    return count;
}

enum class HalfClose { Client, Backend };

struct StreamCase {
    size_t upload;     // body bytes the client sends after its head, in one go
    size_t download;   // bytes the backend answers with
    HalfClose first;   // who shuts down its sending side once its bytes are through
};

// Bytes both ways, of sizes around the chunk sizes of both paths, arrive whole and in order;
// then one side half-closes. The client's half-close ends the relay: the backend sees the end
// of its stream and the client the close. The backend's half-close reaches the client, which
// sends nothing more, as the end of its stream, after every byte the backend sent.
TEST_P(Relay, ByteStreamsAndHalfClosesArriveAsSent)
{
    int backend_port = 0;
    int listener = listen_loopback(4, &backend_port);
    ASSERT_NE(listener, -1);
    const int pipes_before = open_pipe_count();
    start({{"", "/", backend_port, ""}});
    const StreamCase cases[] = {
        {0, 1, HalfClose::Backend},          {1, 0, HalfClose::Client},
        {16383, 16384, HalfClose::Backend},  {16384, 16385, HalfClose::Client},
        {16385, 65536, HalfClose::Backend},  {65537, 65535, HalfClose::Client},
        {(1u << 20) + 3, (3u << 20) + 7, HalfClose::Backend},
        {(3u << 20) + 1, (1u << 20) + 5, HalfClose::Client},
    };
    const std::string head = "POST /stream HTTP/1.1\r\nHost: h\r\n\r\n";
    uint32_t seed = 1;
    for (const StreamCase &c : cases) {
        SCOPED_TRACE("upload " + std::to_string(c.upload) + ", download " + std::to_string(c.download) +
                     (c.first == HalfClose::Client ? ", client half-closes" : ", backend half-closes"));
        const std::string upload = pattern_body(c.upload, seed++);
        const std::string download = pattern_body(c.download, seed++);
        int client = connect_loopback(port);
        ASSERT_NE(client, -1);
        set_socket_timeout(client, 10000);
        ASSERT_TRUE(send_text(client, head));
        int backend = accept_timeout(listener, 5000);
        ASSERT_NE(backend, -1);
        std::string forwarded = recv_until(backend, "\r\n\r\n");
        ASSERT_NE(forwarded.find("\r\n\r\n"), std::string::npos);
        ASSERT_EQ(forwarded.size(), forwarded.find("\r\n\r\n") + 4) << "bytes before the client sent any";

        std::thread client_sends([&] { (void)send_text(client, upload); });
        std::thread backend_sends([&] { (void)send_text(backend, download); });
        std::string uploaded = recv_bytes(backend, upload.size());
        std::string downloaded = recv_bytes(client, download.size());
        client_sends.join();
        backend_sends.join();
        EXPECT_TRUE(uploaded == upload) << "the backend got " << uploaded.size() << " bytes, not as sent";
        EXPECT_TRUE(downloaded == download) << "the client got " << downloaded.size() << " bytes, not as sent";
        EXPECT_EQ(open_pipe_count() > pipes_before, GetParam()) << "zero copy " << (GetParam() ? "on" : "off");

        std::string rest;
        long long shut_at = now_ms();
        if (c.first == HalfClose::Client) {
            shutdown(client, SHUT_WR);
            EXPECT_TRUE(recv_to_close(backend, &rest)) << "the backend's stream did not end";
            EXPECT_EQ(rest, "");
            EXPECT_TRUE(recv_to_close(client, &rest)) << "the client connection stayed open";
        } else {
            shutdown(backend, SHUT_WR);
            EXPECT_TRUE(recv_to_close(client, &rest)) << "the client's stream did not end";
            EXPECT_TRUE(recv_to_close(backend, &rest)) << "the proxy kept the backend connection open";
        }
        EXPECT_EQ(rest, "");
        EXPECT_LT(now_ms() - shut_at, 1000);
        close(backend);
        close(client);
    }
    close(listener);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Paths, Relay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "ZeroCopy" : "Buffer"; });
