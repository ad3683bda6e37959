// What slow and hostile clients get: the time limit on the handshake and the first head, the
// connection limit, and that a waiting connection costs no CPU.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "quorvel_proxy.h"
#include "support/certificates.h"
#include "support/clock.h"
#include "support/configs.h"
#include "support/counts.h"
#include "support/files.h"
#include "support/net.h"
#include "support/process.h"
#include "support/proxy_fixture.h"
#include "support/python_backend.h"
#include "support/report.h"

namespace {

const std::string HALF_HEAD = "GET /slow HTTP/1.1\r\nHost: sl";
const std::string FULL_HEAD = "GET /ok HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
const std::string FULL_HEAD_KEPT = "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n";

std::string g_dir;
TestPki g_pki;
std::string g_client_hello;   // the bytes of a real TLS ClientHello
pid_t g_backend_pid = -1;
int g_backend_port = 0;

// A real ClientHello, made by Python's ssl module without a socket.
std::string make_client_hello(void)
{
    std::string hex;
    run_command("python3 -c 'import ssl\n"
                "c = ssl.create_default_context(); c.check_hostname = False; c.verify_mode = ssl.CERT_NONE\n"
                "i, o = ssl.MemoryBIO(), ssl.MemoryBIO(); t = c.wrap_bio(i, o, server_hostname=\"localhost\")\n"
                "try:\n    t.do_handshake()\nexcept ssl.SSLWantReadError:\n    pass\n"
                "print(o.read().hex())'",
                &hex);
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back((char)strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return bytes;
}

// One response framed by Content-Length, read whole.
std::string recv_response(int fd)
{
    std::string out = recv_until(fd, "\r\n\r\n");
    size_t head_end = out.find("\r\n\r\n");
    size_t at = out.find("\r\nContent-Length: ");
    if (head_end == std::string::npos || at == std::string::npos || at > head_end)
        return out;
    size_t total = head_end + 4 + strtoul(out.c_str() + at + 18, nullptr, 10);
    if (out.size() < total)
        out += recv_bytes(fd, total - out.size());
    return out;
}

// Whether the proxy still holds the connection: nothing to read and no end seen.
bool still_open(int fd)
{
    char byte;
    ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Voluntary and involuntary context switches of each thread of this process, by thread id: a
// thread that sleeps in a wait makes none.
std::map<int, long> context_switches(void)
{
    std::map<int, long> switches;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return switches;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string status = read_file(std::string("/proc/self/task/") + entry->d_name + "/status");
        long total = 0;
        for (const char *key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
            size_t at = status.find(key);
            if (at != std::string::npos)
                total += strtol(status.c_str() + at + strlen(key), nullptr, 10);
        }
        switches[atoi(entry->d_name)] = total;
    }
    closedir(dir);
    return switches;
}

class ClientLimitsTest : public ProxyRunTest {
protected:
    static void SetUpTestSuite()
    {
        start_runtime_threads();
        g_dir = make_temp_dir();
        ASSERT_FALSE(g_dir.empty());
        ASSERT_TRUE(shared_test_pki(&g_pki));
        g_client_hello = make_client_hello();
        ASSERT_GT(g_client_hello.size(), 100u);
        ASSERT_EQ(g_client_hello[0], '\x16');
        std::vector<int> ports;
        g_backend_pid = start_python_backend(1, &ports);
        g_backend_port = ports.empty() ? 0 : ports[0];
    }
    static void TearDownTestSuite()
    {
        stop_process(g_backend_pid);
        remove_tree(g_dir);
    }

    void SetUp() override
    {
        ASSERT_GT(g_backend_pid, 0) << "python backend did not start";
        ProxyRunTest::SetUp();
    }

    // Starts the proxy with these members added to its configuration, TLS on or off. False when
    // it does not start.
    bool start_with(const std::string &members, bool tls, int backend_port = g_backend_port)
    {
        port = start_on_free_port([&](int free) {
            std::string config = tls ? tls_config(free, backend_port, g_pki.ec_cert, g_pki.ec_key)
                                     : plain_config(free, backend_port);
            return members.empty() ? config : "{" + members + "," + config.substr(1);
        });
        EXPECT_NE(port, -1) << proxy_last_error();
        return port != -1;
    }

    // A request through the TLS port with curl; its HTTP status, or "000" when it failed.
    std::string curl_tls_status(void)
    {
        std::string out;
        run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --cacert '" + g_pki.ca_cert +
                        "' https://127.0.0.1:" + std::to_string(port) + "/ok",
                    &out);
        return out;
    }
};

// ---- header_timeout_ms ----

TEST_F(ClientLimitsTest, ClientsThatOweTheHandshakeOrTheHeadAreDroppedAtTheLimit)
{
    const int limit_ms = 400;
    // Generous for sanitizer builds on a loaded machine; a missing limit would never end.
    const int margin_ms = 1500;
    enum Before { NOTHING, ANSWERED, PAUSED };   // before the case's own bytes
    struct Case {
        const char *name;
        bool tls;
        bool per_request;
        const char *limited;   // the one time limit set; the others are off
        Before before;         // ANSWERED: a request was answered first; PAUSED: and then a wait
        std::string sent;
        bool trickle;          // keeps sending one byte every 50 ms, never the end of the head
        bool silent_backend;   // the backend accepts but never answers
        std::string answer;    // what the client gets at the limit
    };
    const std::string timeout_408 = answer_text("408 Request Timeout", "request head not complete in time\n");
    const std::string timeout_504 = answer_text("504 Gateway Timeout", "backend did not answer in time\n");
    const char *header = "header_timeout_ms";
    const Case cases[] = {
        {"half a head", false, false, header, NOTHING, HALF_HEAD, false, false, ""},
        {"nothing at all", false, false, header, NOTHING, "", false, false, ""},
        {"a head that never ends, a byte at a time", false, false, header, NOTHING, "GET /drip HTTP/1.1\r\n", true,
         false, ""},
        {"silent TLS client", true, false, header, NOTHING, "", false, false, ""},
        {"TLS client stalled after its ClientHello", true, false, header, NOTHING, g_client_hello, false, false, ""},
        // Per request, a client that began its head learns why it is closed.
        {"per request: half a first head", false, true, header, NOTHING, HALF_HEAD, false, false, timeout_408},
        {"per request: nothing at all", false, true, header, NOTHING, "", false, false, ""},
        {"per request: a first head a byte at a time", false, true, header, NOTHING, "GET /drip HTTP/1.1\r\n", true,
         false, timeout_408},
        {"per request: silent TLS client", true, true, header, NOTHING, "", false, false, ""},
        {"per request: TLS stalled after its ClientHello", true, true, header, NOTHING, g_client_hello, false, false,
         ""},
        {"per request: idle kept-alive client", false, true, "idle_timeout_ms", ANSWERED, "", false, false, ""},
        // The head's limit runs from its first byte, not through the idle wait before it.
        {"per request: a later head stalled after an idle wait", false, true, header, PAUSED, HALF_HEAD, false, false,
         timeout_408},
        {"per request: a later head a byte at a time", false, true, header, ANSWERED, "GET /drip HTTP/1.1\r\n", true,
         false, timeout_408},
        {"per request: a backend that never answers", false, true, "response_timeout_ms", NOTHING, FULL_HEAD_KEPT,
         false, true, timeout_504},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int backend_listener = -1;
        int backend_port = g_backend_port;
        if (c.silent_backend) {
            backend_listener = listen_loopback(4, &backend_port);
            ASSERT_NE(backend_listener, -1);
        }
        std::string members = c.per_request ? "\"per_request\":true," : "";
        for (const char *key : {"header_timeout_ms", "idle_timeout_ms", "response_timeout_ms"})
            members += "\"" + std::string(key) + "\":" + (strcmp(key, c.limited) == 0 ? std::to_string(limit_ms) : "0") +
                       (strcmp(key, "response_timeout_ms") == 0 ? "" : ",");
        if (!start_with(members, c.tls, backend_port)) {
            if (backend_listener != -1)
                close(backend_listener);
            continue;
        }
        int fd = connect_loopback(port);
        ASSERT_NE(fd, -1);
        set_socket_timeout(fd, limit_ms + margin_ms);
        if (c.before != NOTHING) {
            ASSERT_TRUE(send_text(fd, FULL_HEAD_KEPT));
            EXPECT_EQ(recv_response(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        }
        if (c.before == PAUSED)
            usleep(3 * limit_ms / 2 * 1000);
        long long begin = now_ms();
        EXPECT_TRUE(c.sent.empty() || send_text(fd, c.sent));
        std::string received;
        if (c.trickle) {
            set_socket_timeout(fd, 50);
            char buf[4096];
            while (now_ms() - begin < limit_ms + margin_ms && send_text(fd, "X")) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0)
                    received.append(buf, (size_t)n);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    break;
            }
        } else {
            EXPECT_TRUE(recv_to_close(fd, &received)) << "the proxy kept the connection past its limit";
        }
        long long elapsed = now_ms() - begin;
        EXPECT_GE(elapsed, limit_ms - 50) << "dropped before the limit";
        EXPECT_LT(elapsed, limit_ms + margin_ms) << "kept past the limit";
        if (c.answer.empty()) {
            // No answer: at most the proxy's own handshake messages.
            EXPECT_EQ(received.find("HTTP/"), std::string::npos) << received;
        } else {
            EXPECT_EQ(received, c.answer);
        }
        close(fd);
        if (c.silent_backend) {
            // The request reached the backend, which is then dropped with the client.
            int backend = accept_timeout(backend_listener, 3000);
            ASSERT_NE(backend, -1);
            set_socket_timeout(backend, 3000);
            std::string forwarded;
            EXPECT_TRUE(recv_to_close(backend, &forwarded)) << "the silent backend's connection was kept";
            EXPECT_EQ(forwarded.rfind("GET /ok HTTP/1.1\r\n", 0), 0u);
            close(backend);
            close(backend_listener);
        }
        EXPECT_TRUE(wait_status_number("active_connections", 0, 3000));
        std::string report = proxy_runtime_status();
        bool forwarded = c.before != NOTHING || c.silent_backend;
        EXPECT_EQ(status_number(report, "total_connections"), 1);
        EXPECT_EQ(status_number(report, "hits"), forwarded ? 1 : 0);
        EXPECT_EQ(status_number(report, "errors"), 0);
        proxy_stop();
        EXPECT_TRUE(wait_process_counts(fds_before, threads_before, 3000)) << "descriptors or threads left";
    }
}

TEST_F(ClientLimitsTest, HeadCompletedInTimeIsServedAndTheRelayAfterItHasNoLimit)
{
    // The backend answers only after the client's limit has long passed, and the client sends
    // more after another such wait: both must go through.
    int backend_port = 0;
    int backend_listener = listen_loopback(4, &backend_port);
    ASSERT_NE(backend_listener, -1);
    const int limit_ms = 300;
    ASSERT_TRUE(start_with("\"header_timeout_ms\":" + std::to_string(limit_ms), false, backend_port));
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    // The head in three pieces, the last one shortly before the limit.
    for (const std::string piece : {"GET /late HTTP/1.1\r\n", "Host: h\r\n", "\r\n"}) {
        ASSERT_TRUE(send_text(fd, piece));
        usleep(80000);
    }
    int backend = accept_timeout(backend_listener, 3000);
    ASSERT_NE(backend, -1);
    EXPECT_EQ(recv_until(backend, "\r\n\r\n").rfind("GET /late HTTP/1.1\r\n", 0), 0u);
    usleep(3 * limit_ms * 1000);
    ASSERT_TRUE(send_text(backend, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate"));
    EXPECT_EQ(recv_until(fd, "late"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    usleep(3 * limit_ms * 1000);
    ASSERT_TRUE(send_text(fd, "more"));
    EXPECT_EQ(recv_bytes(backend, 4), "more");
    close(fd);
    close(backend);
    close(backend_listener);
}

// Per request, each limit covers only its own wait: the head's ends with the head, the idle one
// with the next byte, the backend's with the start of its response. Pauses past the client's
// limits in a request body or an upgraded connection, and past the backend's in a response
// body, all go through.
TEST_F(ClientLimitsTest, PerRequestLimitsLeaveAPartyThatKeepsPaceAlone)
{
    int backend_port = 0;
    int backend_listener = listen_loopback(4, &backend_port);
    ASSERT_NE(backend_listener, -1);
    const int header_ms = 200;
    const int idle_ms = 800;
    const int response_ms = 1500;
    if (!start_with("\"per_request\":true,\"header_timeout_ms\":" + std::to_string(header_ms) +
                        ",\"idle_timeout_ms\":" + std::to_string(idle_ms) +
                        ",\"response_timeout_ms\":" + std::to_string(response_ms),
                    false, backend_port)) {
        close(backend_listener);
        GTEST_SKIP() << "per_request on this engine";
    }
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    set_socket_timeout(fd, 5000);
    const useconds_t beyond_header = 2 * header_ms * 1000;

    // A head in pieces within its limit; the backend answers after twice that limit.
    for (const std::string piece : {"GET /one HTTP/1.1\r\n", "Host: h\r\n", "\r\n"}) {
        ASSERT_TRUE(send_text(fd, piece));
        usleep(30000);
    }
    int backend = accept_timeout(backend_listener, 3000);
    ASSERT_NE(backend, -1);
    set_socket_timeout(backend, 5000);
    EXPECT_EQ(recv_until(backend, "\r\n\r\n").rfind("GET /one HTTP/1.1\r\n", 0), 0u);
    usleep(beyond_header);
    ASSERT_TRUE(send_text(backend, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"));
    EXPECT_EQ(recv_response(fd), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none");

    // Idle for longer than the head's limit, then a body in two pieces far apart.
    usleep(beyond_header);
    ASSERT_TRUE(send_text(fd, "POST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nab"));
    std::string forwarded = recv_until(backend, "\r\n\r\nab");
    EXPECT_EQ(forwarded.rfind("POST /two HTTP/1.1\r\n", 0), 0u);
    // Past both client limits, counted from the idle wait or the head; within the backend's.
    usleep((idle_ms + header_ms) * 1000);
    ASSERT_TRUE(send_text(fd, "cdef"));
    // The backend has the whole request now, and answers its head at once.
    EXPECT_EQ(recv_bytes(backend, 4), "cdef");
    ASSERT_TRUE(send_text(backend, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"));
    // Its body after longer than the backend's limit: a limit on the answer's start, not its pace.
    usleep(3 * response_ms / 2 * 1000);
    ASSERT_TRUE(send_text(backend, "two"));
    EXPECT_EQ(recv_response(fd), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");

    // After an upgrade the relay has no limit: bytes after a pause past every limit still pass.
    ASSERT_TRUE(send_text(fd, "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
    EXPECT_EQ(recv_until(backend, "\r\n\r\n").rfind("GET /ws HTTP/1.1\r\n", 0), 0u);
    const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
    ASSERT_TRUE(send_text(backend, switched));
    EXPECT_EQ(recv_bytes(fd, switched.size()), switched);
    usleep((idle_ms + header_ms) * 1000);
    ASSERT_TRUE(send_text(fd, "ping"));
    EXPECT_EQ(recv_bytes(backend, 4), "ping");
    ASSERT_TRUE(send_text(backend, "pong"));
    EXPECT_EQ(recv_bytes(fd, 4), "pong");

    std::string report = proxy_runtime_status();
    EXPECT_EQ(status_number(report, "active_connections"), 1);
    EXPECT_EQ(status_number(report, "hits"), 3);
    close(fd);
    close(backend);
    close(backend_listener);
}

// A TLS client of the per-request mode that had one request answered and then, in one mode,
// sends the next request's record a byte at a time and never completes it, or in the other
// sends half a head in one record. Prints the milliseconds from the end of the first response
// (or from the half head) to the proxy's close, and what it decrypted meanwhile, as Python's
// repr of the bytes.
const char TLS_LATER_CLIENT[] = R"(import select, socket, ssl, sys, time
port, ca, mode, cap = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4]) / 1000
c = ssl.create_default_context(cafile=ca)
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
t = c.wrap_bio(inc, out, server_hostname='localhost')
s = socket.create_connection(('127.0.0.1', port))
def flush():
    s.sendall(out.read())
def feed():
    data = s.recv(65536)
    inc.write(data) if data else inc.write_eof()
    return data
while True:
    try:
        t.do_handshake(); break
    except ssl.SSLWantReadError:
        flush(); feed()
flush()
def read_while(more):
    got = b''
    while more(got):
        try:
            got += t.read(65536)
        except ssl.SSLWantReadError:
            if not feed(): break
    return got
t.write(b'GET /ok HTTP/1.1\r\nHost: h\r\n\r\n'); flush()
first = read_while(lambda got: b'\r\n\r\n' not in got)
head, body = first.split(b'\r\n\r\n', 1)
length = int(head.split(b'Content-Length: ')[1].split(b'\r\n')[0])
body += read_while(lambda got: len(body) + len(got) < length)
t.write(b'GET /next HTTP/1.1\r\nHo' if mode == 'half' else b'GET /next HTTP/1.1\r\nHost: h\r\n\r\n')
record = out.read()
begin = time.monotonic()
sent = len(record) if mode == 'half' else 0
if mode == 'half':
    s.sendall(record)
plain, closed = b'', False
while time.monotonic() - begin < cap and not closed:
    try:
        if sent < len(record) - 1:
            s.sendall(record[sent:sent + 1]); sent += 1
        ready, _, _ = select.select([s], [], [], 0.15)
        data = s.recv(65536) if ready else None
    except OSError:   # a reset: the proxy closed with a byte of ours unread
        closed = True; break
    while ready and not closed:
        if not data:
            closed = True; break
        inc.write(data)
        try:
            plain += t.read(65536)
        except (ssl.SSLWantReadError, ssl.SSLZeroReturnError, ssl.SSLEOFError):
            pass
        ready, _, _ = select.select([s], [], [], 0)
        try:
            data = s.recv(65536) if ready else None
        except OSError:
            closed = True
print(int((time.monotonic() - begin) * 1000) if closed else -1, repr(plain))
)";

// Over TLS a kept-alive client's record bytes are no head until they decrypt to one: a client
// that trickles a record never extends the idle limit; one whose half head decrypts gets its
// 408 within the head's limit.
TEST_F(ClientLimitsTest, PerRequestTlsClientsMeetTheIdleAndHeadLimits)
{
    const int limit_ms = 600;
    const int margin_ms = 1500;
    const std::string script = g_dir + "/tls_later_client.py";
    write_file(script, TLS_LATER_CLIENT);
    struct Case {
        const char *mode;
        const char *limited;
        std::string answer;   // Python's repr of what the client decrypts after its first answer
    };
    const std::string timeout_408 =
        "b'" + answer_text("408 Request Timeout", "request head not complete in time\n") + "'";
    const Case cases[] = {
        {"trickle", "idle_timeout_ms", "b''"},
        {"half", "header_timeout_ms", timeout_408},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        std::string members = "\"per_request\":true";
        for (const char *key : {"header_timeout_ms", "idle_timeout_ms", "response_timeout_ms"})
            members += ",\"" + std::string(key) + "\":" + (strcmp(key, c.limited) == 0 ? std::to_string(limit_ms) : "0");
        if (!start_with(members, true))
            GTEST_SKIP() << "per_request on this engine";
        std::string out;
        run_command("timeout 30 python3 '" + script + "' " + std::to_string(port) + " '" + g_pki.ca_cert + "' " + c.mode + " " +
                        std::to_string(4 * limit_ms + margin_ms),
                    &out);
        long elapsed = strtol(out.c_str(), nullptr, 10);
        EXPECT_GE(elapsed, limit_ms - 50) << out;
        EXPECT_LT(elapsed, limit_ms + margin_ms) << out;
        std::string shown = out.substr(out.find(' ') + 1);
        while (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        // repr writes CR and LF as escapes.
        std::string want;
        for (char ch : c.answer)
            want += ch == '\r' ? std::string("\\r") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
        EXPECT_EQ(shown, want);
        EXPECT_TRUE(wait_status_number("active_connections", 0, 3000));
        EXPECT_EQ(status_number(proxy_runtime_status(), "hits"), 1);
        proxy_stop();
    }
}

TEST_F(ClientLimitsTest, ZeroMeansNoLimit)
{
    ASSERT_TRUE(start_with("\"header_timeout_ms\":0", false));
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(send_text(fd, HALF_HEAD));
    usleep(1000000);
    EXPECT_TRUE(still_open(fd));
    EXPECT_EQ(status_number(proxy_runtime_status(), "active_connections"), 1);
    close(fd);
}

// Sessions that wait for their clients sleep in poll or recv until their deadline: no timer,
// no periodic wake-up. A thread that makes no context switch has not run.
TEST_F(ClientLimitsTest, WaitingConnectionsCostNoCpu)
{
    const int clients = 20;
    const std::map<int, long> before_start = context_switches();
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        ASSERT_TRUE(start_with("", tls));   // the default limit of 60 s
        std::vector<int> fds;
        for (int i = 0; i < clients; i++) {
            int fd = connect_loopback(port);
            ASSERT_NE(fd, -1);
            EXPECT_TRUE(tls || send_text(fd, HALF_HEAD));
            fds.push_back(fd);
        }
        ASSERT_TRUE(wait_status_number("active_connections", clients, 3000));
        usleep(300000);   // every session is now in its wait
        std::map<int, long> first = context_switches();
        usleep(1500000);
        std::map<int, long> second = context_switches();
        long switches = 0;
        int proxy_threads = 0;
        for (const auto &[thread, count] : second) {
            if (before_start.count(thread) != 0 || first.count(thread) == 0)
                continue;   // a thread of the test itself, or one that was not there before
            proxy_threads++;
            switches += count - first[thread];
        }
        // A thread per session, or the engine's loops.
        EXPECT_GE(proxy_threads, engine_workers() > 0 ? engine_workers() : clients);
        // A wake-up per connection per second would make at least one switch per session.
        EXPECT_LT(switches, clients / 4) << "waiting sessions were woken " << switches << " times";
        for (int fd : fds)
            EXPECT_TRUE(still_open(fd));
        for (int fd : fds)
            close(fd);
        proxy_stop();
    }
}

// ---- max_connections ----

// A refused client that sends a large pipelined batch before it reads gets its 503 and a clean
// close: the refusal's close lingers, reading the batch away, rather than resetting.
TEST_F(ClientLimitsTest, ARefusedClientStillSendingGetsItsAnswerAndNoReset)
{
    start_with("\"max_connections\":1", false);
    int held = connect_loopback(port);
    ASSERT_NE(held, -1);
    ASSERT_TRUE(send_text(held, HALF_HEAD));
    ASSERT_TRUE(wait_status_number("active_connections", 1, 3000));
    std::string batch;
    while (batch.size() < 512 * 1024)
        batch += FULL_HEAD;
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    set_socket_timeout(fd, 5000);
    EXPECT_TRUE(send_text(fd, batch)) << "the refusal reset the connection while the client was sending";
    std::string received;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
        received.append(buf, (size_t)n);
    EXPECT_EQ(n, 0) << "the connection ended in a reset: " << strerror(errno);
    EXPECT_EQ(received, TOO_MANY_RESPONSE);
    close(fd);
    close(held);
}

TEST_F(ClientLimitsTest, AtTheConnectionLimitPlainClientsGetA503AndTheNextIsServedOnceOneLeaves)
{
    ASSERT_TRUE(start_with("\"max_connections\":2", false));
    int held[2];
    for (int &fd : held) {
        fd = connect_loopback(port);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_text(fd, HALF_HEAD));
    }
    ASSERT_TRUE(wait_status_number("active_connections", 2, 3000));
    // Refused whether or not it has sent its request.
    for (const std::string &request : {FULL_HEAD, std::string()}) {
        SCOPED_TRACE(request.empty() ? "silent" : "with a request");
        int fd = connect_loopback(port);
        ASSERT_NE(fd, -1);
        EXPECT_TRUE(request.empty() || send_text(fd, request));
        std::string received;
        set_socket_timeout(fd, 2000);
        EXPECT_TRUE(recv_to_close(fd, &received)) << "a refused client was kept open";
        EXPECT_EQ(received, TOO_MANY_RESPONSE);
        close(fd);
    }
    // The refusals are counted on the accept thread, the held clients once their own threads
    // begin, which a loaded machine may not have run yet.
    EXPECT_TRUE(wait_status_number("total_connections", 4, 3000))
        << "total_connections " << status_number(proxy_runtime_status(), "total_connections");
    std::string report = proxy_runtime_status();
    EXPECT_EQ(status_number(report, "active_connections"), 2);
    EXPECT_EQ(status_number(report, "hits"), 0);
    EXPECT_EQ(status_number(report, "errors"), 0);

    close(held[0]);
    ASSERT_TRUE(wait_status_number("active_connections", 1, 3000));
    EXPECT_EQ(http_exchange(port, FULL_HEAD).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(route_status_number(proxy_runtime_status(), 0, "hits"), 1);
    close(held[1]);

    // A restart without the key has no limit: the last run's setting is gone.
    proxy_stop();
    ASSERT_TRUE(start_with("", false));
    for (int &fd : held) {
        fd = connect_loopback(port);
        ASSERT_NE(fd, -1);
        ASSERT_TRUE(send_text(fd, HALF_HEAD));
    }
    ASSERT_TRUE(wait_status_number("active_connections", 2, 3000));
    EXPECT_EQ(http_exchange(port, FULL_HEAD).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    for (int fd : held)
        close(fd);
}

TEST_F(ClientLimitsTest, AtTheConnectionLimitTlsClientsAreClosedAtOnce)
{
    ASSERT_TRUE(start_with("\"max_connections\":1", true));
    int held = connect_loopback(port);
    ASSERT_NE(held, -1);
    ASSERT_TRUE(wait_status_number("active_connections", 1, 3000));
    int fd = connect_loopback(port);
    ASSERT_NE(fd, -1);
    EXPECT_TRUE(send_text(fd, g_client_hello));
    long long begin = now_ms();
    std::string received;
    set_socket_timeout(fd, 2000);
    EXPECT_TRUE(recv_to_close(fd, &received));
    EXPECT_LT(now_ms() - begin, 1000);
    EXPECT_EQ(received, "") << "a refused TLS client was sent bytes";
    close(fd);
    EXPECT_EQ(curl_tls_status(), "000");

    close(held);
    ASSERT_TRUE(wait_status_number("active_connections", 0, 3000));
    EXPECT_EQ(curl_tls_status(), "200");
    std::string report = proxy_runtime_status();
    EXPECT_EQ(status_number(report, "total_connections"), 4);
    EXPECT_EQ(status_number(report, "hits"), 1);
}

}  // namespace
