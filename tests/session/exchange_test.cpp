// The exchange's buffers are taken as the bytes need them and shrink while a connection waits:
// heads that cross the small buffer's size, requests held while the backend is slow, bodies and
// trailers that come in pieces, and answers queued behind bytes the client has not taken must all
// reach the other side whole, on both engines.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvel_proxy.h"
#include "support/configs.h"
#include "support/net.h"
#include "support/proxy_fixture.h"
#include "support/scripted_backend.h"

namespace {

// Above the proxy's small buffer (2048 bytes) and below it, and the head limit itself.
const size_t HEAD_LIMIT = 16383;

int client_connect(int port)
{
    int fd = connect_loopback(port);
    if (fd != -1)
        set_socket_timeout(fd, 5000);
    return fd;
}

// A GET head of exactly size bytes (at least 64), padded with one header line.
std::string head_of_size(const std::string &path, size_t size)
{
    const std::string start = "GET " + path + " HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// The head the backend gets for a head of head_of_size: the proxy's forwarding lines added.
std::string forwarded(const std::string &head)
{
    return head.substr(0, head.size() - 2) +
           "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: h\r\n\r\n";
}

// Sends bytes in pieces of piece bytes with a pause after each, so that the proxy goes back to its
// loop, and shrinks its buffers, between them; piece 0 sends them at once.
bool send_in_pieces(int fd, const std::string &bytes, size_t piece, int pause_ms = 20)
{
    if (piece == 0)
        return send_text(fd, bytes);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (!send_text(fd, bytes.substr(at, piece)))
            return false;
        usleep((useconds_t)pause_ms * 1000);
    }
    return true;
}

// Names the request's path in the answer, so that the order of answers shows.
Scripted path_answer(const std::string &head)
{
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path, false};
}

std::string path_response(const std::string &path)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
}

class ExchangeBuffers : public ProxyRunTest {
protected:
    ScriptBackend backend;

    void TearDown() override
    {
        proxy_stop();
        script_stop(&backend);
        ProxyRunTest::TearDown();
    }

    // One route to the scripted backend; extra: more members, each followed by a comma.
    void start_proxy(Responder answers, const std::string &extra = "")
    {
        ASSERT_TRUE(script_start(&backend, std::move(answers)));
        start_to(backend.port, extra);
    }

    void start_to(int backend_port, const std::string &extra = "")
    {
        port = start_on_free_port([&](int free) {
            std::string config = routes_config(free, {{"", "/", backend_port, ""}});
            return config.insert(1, "\"per_request\":true," + extra);
        });
        ASSERT_NE(port, -1) << proxy_last_error();
    }
};

TEST_F(ExchangeBuffers, HeadsAroundTheSmallBufferAndTheLimitArriveWhole)
{
    start_proxy(path_answer);
    const size_t sizes[] = {2047, 2048, 2049, 4096, HEAD_LIMIT};
    // At once, across the small buffer's end with a pause there, and in many small pieces.
    const size_t pieces[] = {0, 2040, 700};
    size_t served = 0;
    for (size_t size : sizes) {
        for (size_t piece : pieces) {
            const std::string head = head_of_size("/s" + std::to_string(size), size);
            int fd = client_connect(port);
            ASSERT_NE(fd, -1);
            ASSERT_TRUE(send_in_pieces(fd, head, piece)) << size << " in pieces of " << piece;
            EXPECT_EQ(recv_until(fd, "/s" + std::to_string(size)), path_response("/s" + std::to_string(size)))
                << size << " in pieces of " << piece;
            close(fd);
            std::vector<std::string> requests = script_requests(&backend);
            ASSERT_EQ(requests.size(), ++served) << size << " in pieces of " << piece;
            EXPECT_EQ(requests.back(), forwarded(head)) << size << " in pieces of " << piece;
        }
    }
    // One byte more is refused however it comes, and reaches no backend.
    for (size_t piece : pieces) {
        int fd = client_connect(port);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_in_pieces(fd, head_of_size("/over", HEAD_LIMIT + 1), piece));
        std::string answer;
        EXPECT_TRUE(recv_to_close(fd, &answer));
        close(fd);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large")
            << "pieces of " << piece;
    }
    EXPECT_EQ(script_requests(&backend).size(), served);
}

// Pipelined requests wait in the buffer while the backend takes its time with the first: the
// connection goes back to its loop holding them, in the small buffer when they fit.
TEST_F(ExchangeBuffers, PipelinedRequestsHeldWhileTheBackendIsSlowAreAnsweredInOrder)
{
    start_proxy([](const std::string &head) {
        usleep(50000);
        return path_answer(head);
    });
    struct Case {
        const char *name;
        size_t second_size;      // of the request behind the first
        size_t cut;              // the client's first write ends here (0: all at once)
    };
    const Case cases[] = {
        {"held bytes fit the small buffer", 1500, 0},
        {"held bytes exceed it", 6000, 0},
        {"second head still coming", 6000, 3000},
        {"second head ends past the small buffer after a pause", 2100, 1800},
    };
    for (const Case &c : cases) {
        const std::string first = head_of_size("/first", 100);
        const std::string second = head_of_size("/second", c.second_size);
        const std::string third = head_of_size("/third", 80);
        const std::string all = first + second + third;
        int fd = client_connect(port);
        ASSERT_NE(fd, -1);
        size_t cut = c.cut == 0 ? all.size() : c.cut;
        ASSERT_TRUE(send_text(fd, all.substr(0, cut))) << c.name;
        if (cut < all.size()) {
            usleep(80000);
            ASSERT_TRUE(send_text(fd, all.substr(cut))) << c.name;
        }
        const std::string expected = path_response("/first") + path_response("/second") + path_response("/third");
        EXPECT_EQ(recv_until(fd, "/third"), expected) << c.name;
        close(fd);
        std::vector<std::string> requests = script_requests(&backend);
        ASSERT_GE(requests.size(), 3u) << c.name;
        EXPECT_EQ(requests[requests.size() - 3], forwarded(first)) << c.name;
        EXPECT_EQ(requests[requests.size() - 2], forwarded(second)) << c.name;
        EXPECT_EQ(requests[requests.size() - 1], forwarded(third)) << c.name;
    }
}

// Bytes that tell their position, so that a lost, doubled or moved piece shows.
std::string pattern(size_t length)
{
    std::string out(length, '\0');
    for (size_t i = 0; i < length; i++)
        out[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return out;
}

TEST_F(ExchangeBuffers, BodiesInPiecesReachTheBackendWhole)
{
    start_proxy([](const std::string &) { return Scripted{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false}; });
    const std::string body = pattern(300000);
    const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // With the head, then the rest in pieces around the small buffer's size and the full one's.
    for (size_t piece : {size_t{0}, size_t{2048}, size_t{16385}}) {
        int fd = client_connect(port);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_text(fd, head + body.substr(0, 1000)));
        ASSERT_TRUE(send_in_pieces(fd, body.substr(1000), piece, 1));
        EXPECT_EQ(recv_until(fd, "\r\n\r\n"), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << "pieces of " << piece;
        close(fd);
        std::vector<std::string> requests = script_requests(&backend);
        ASSERT_FALSE(requests.empty());
        EXPECT_TRUE(requests.back() == forwarded(head) + body) << "pieces of " << piece << ": the body changed";
    }
}

// A chunked body whose trailer section waits in the buffer while the rest comes later: it goes on
// rewritten once the request ends, and the body before it as it came.
TEST_F(ExchangeBuffers, TrailersHeldAcrossPausesGoOnRewritten)
{
    // The scripted backend knows no chunked framing and never answers: the response time-out
    // ends each exchange.
    start_proxy([](const std::string &) { return Scripted{"", false}; }, "\"response_timeout_ms\":300,");
    const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = pattern(3000);
    const std::string body = "bb8\r\n" + chunk + "\r\n3\r\nabc\r\n0\r\n";
    const std::string trailers = "X-Sum: 12\r\nX-Forwarded-For: 6.6.6.6\r\nX-Long: " + pattern(2500) + "\r\n";
    const std::string expected = forwarded(head) + body + "X-Sum: 12\r\nX-Long: " + pattern(2500) + "\r\n\r\n";
    const std::string sent = head + body + trailers + "\r\n";
    for (size_t piece : {size_t{0}, size_t{1000}, size_t{2040}}) {
        size_t before = script_raw(&backend).size();
        int fd = client_connect(port);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_in_pieces(fd, sent, piece));
        std::string raw = wait_raw(&backend, before + expected.size());
        EXPECT_EQ(raw.substr(before), expected) << "pieces of " << piece;
        close(fd);
    }
}

// A backend on its own thread that reads one request head and then sends each step's bytes,
// pausing after each, and closes.
struct StepBackend {
    int listen_fd = -1;
    int port = 0;
    std::thread thread;
};

void step_backend_start(StepBackend *b, std::vector<std::pair<std::string, int>> steps)
{
    b->listen_fd = listen_loopback(4, &b->port);
    ASSERT_NE(b->listen_fd, -1);
    int listen_fd = b->listen_fd;
    b->thread = std::thread([listen_fd, steps]() {
        int fd = accept_timeout(listen_fd, 5000);
        if (fd == -1)
            return;
        (void)recv_until(fd, "\r\n\r\n");
        for (const auto &step : steps) {
            if (!send_text(fd, step.first))
                break;
            usleep((useconds_t)step.second * 1000);
        }
        close(fd);
    });
}

void step_backend_stop(StepBackend *b)
{
    if (b->thread.joinable())
        b->thread.join();
    if (b->listen_fd != -1)
        close(b->listen_fd);
    b->listen_fd = -1;
}

class ExchangeResponses : public ExchangeBuffers {
protected:
    StepBackend steps;

    void TearDown() override
    {
        proxy_stop();
        step_backend_stop(&steps);
        ExchangeBuffers::TearDown();
    }
};

// A response head in pieces, the connection back in its loop between them with the part it holds.
TEST_F(ExchangeResponses, AResponseHeadInPiecesReachesTheClientWhole)
{
    const std::string pad = pattern(5000);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Pad: " + pad + "\r\n\r\n";
    // Below the small buffer, past it, and past the full one's first read.
    step_backend_start(&steps, {{head.substr(0, 1500), 40}, {head.substr(1500, 1000), 40}, {head.substr(2500), 40},
                                {"hello", 0}});
    start_to(steps.port);
    int fd = client_connect(port);
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(recv_until(fd, "hello"), head + "hello");
    close(fd);
}

// Interim answers the client has not read yet wait in the queue to it when the backend breaks:
// the 502 goes out behind them, and nothing of them is lost.
TEST_F(ExchangeResponses, AnAnswerQueuedBehindBytesTheClientHasNotTakenFollowsThemWhole)
{
    std::string interim;
    for (int i = 0; interim.size() < 15000; i++)
        interim += "HTTP/1.1 103 Early Hints\r\nLink: </s" + std::to_string(i) + ">; rel=preload\r\n\r\n";
    std::vector<std::pair<std::string, int>> script;
    for (int i = 0; i < 6; i++)
        script.push_back({interim, 5});
    script.push_back({interim + "NOT A STATUS LINE\r\n\r\n", 200});
    step_backend_start(&steps, script);
    start_to(steps.port);
    int fd = client_connect(port);
    ASSERT_NE(fd, -1);
    int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    // The proxy fills what the sockets hold and keeps the rest queued meanwhile.
    usleep(300000);
    std::string answer;
    EXPECT_TRUE(recv_to_close(fd, &answer));
    close(fd);
    std::string all_interim;
    for (int i = 0; i < 7; i++)
        all_interim += interim;
    ASSERT_GE(answer.size(), all_interim.size());
    EXPECT_TRUE(answer.compare(0, all_interim.size(), all_interim) == 0) << "an interim answer was lost or changed";
    EXPECT_EQ(answer.substr(all_interim.size(), answer.find("\r\n", all_interim.size()) - all_interim.size()),
              "HTTP/1.1 502 Bad Gateway");
}

}  // namespace
