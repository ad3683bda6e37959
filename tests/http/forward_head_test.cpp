// The forwarded head as the backend receives it, its sending, and the backend connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "http/forward_head.h"
#include "support/counts.h"
#include "support/net.h"
#include "transport/backend_connect.h"
#include "core/socket_io.h"

namespace {

using namespace std::string_literals;

// Sets up a head as though it had been read, without running the reader or the parser. received
// counts the whole text, including bytes after the blank line. The Host value comes from the
// caller, not from text, so the two must be kept in step by hand. text must contain a blank line
// and fit in buf; neither is checked.
void fill_head(RequestHead *head, const std::string &text, const std::string &host_header)
{
    memset(head, 0, sizeof *head);
    memcpy(head->buf, text.data(), text.size());
    head->received = text.size();
    // find takes the first blank line, so one inside the body does not move the end: "POST /
    // HTTP/1.1" followed by a blank line and a body gives 15.
    head->head_end = text.find("\r\n\r\n");
    snprintf(head->host_header, sizeof head->host_header, "%s", host_header.c_str());
}

struct BuildCase {
    const char *name;
    std::string text;        // as received, possibly with bytes after the head
    std::string host_header;
    bool is_tls;
    std::string expected;
};

// Test names and failure messages show the case's name rather than its bytes.
void PrintTo(const BuildCase &c, std::ostream *os)
{
    *os << c.name;
}

class ForwardHead : public ::testing::TestWithParam<BuildCase> {};

TEST_P(ForwardHead, ReplacesTheForwardingLines)
{
    const BuildCase &c = GetParam();
    static RequestHead head;
    fill_head(&head, c.text, c.host_header);
    static char out[FORWARD_HEAD_SIZE];
    size_t length = forward_head_build(&head, "127.0.0.1", c.is_tls, out);
    EXPECT_EQ(std::string(out, length), c.expected);
}

// Begins right after the last kept line and ends with the blank line of the whole head, so an
// expected text must not add one of its own.
const std::string BLOCK_PLAIN_ALPHA =
    "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: Alpha:8080\r\n\r\n";
const std::string BLOCK_PLAIN_NONE = "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: -\r\n\r\n";

// A line is dropped when one of the three names, in any letter case, is followed at once by a
// colon. X-Forwarded-Fortune merely begins like X-Forwarded-For, and a space before the colon, or
// no colon, also keeps a line. Lines end at CRLF: in LinesPassByteForByte the lone line feed
// leaves "X-Forwarded-For: lf" inside the X-A line, so it stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardHead,
    ::testing::Values(
        BuildCase{"ClientLinesDroppedInAnyCase",
                  "GET /p HTTP/1.1\r\nHost: Alpha:8080\r\nx-forwarded-for: 1.2.3.4\r\nX-FORWARDED-PROTO: https\r\n"
                  "X-Forwarded-Host: evil\r\nAccept: */*\r\nx-fOrWaRdEd-FoR: 5.6.7.8\r\n\r\n",
                  "Alpha:8080", false, "GET /p HTTP/1.1\r\nHost: Alpha:8080\r\nAccept: */*\r\n" + BLOCK_PLAIN_ALPHA},
        BuildCase{"OtherForwardedLinesKept",
                  "GET / HTTP/1.1\r\nX-Forwarded-Port: 99\r\nX-Forwarded-Prefix: /a\r\nX-Forwarded-Fortune: x\r\n"
                  "X-Forwarded-For : spaced\r\nX-Forwarded-Proto\r\nHost: Alpha:8080\r\n\r\n",
                  "Alpha:8080", false,
                  "GET / HTTP/1.1\r\nX-Forwarded-Port: 99\r\nX-Forwarded-Prefix: /a\r\nX-Forwarded-Fortune: x\r\n"
                  "X-Forwarded-For : spaced\r\nX-Forwarded-Proto\r\nHost: Alpha:8080\r\n" +
                      BLOCK_PLAIN_ALPHA},
        BuildCase{"EmptyValuesDroppedToo", "GET / HTTP/1.1\r\nX-Forwarded-For:\r\nX-Forwarded-Host:\r\n\r\n", "", false,
                  "GET / HTTP/1.1\r\n" + BLOCK_PLAIN_NONE},
        BuildCase{"OnlyTheRequestLine", "GET / HTTP/1.0\r\n\r\n", "", false, "GET / HTTP/1.0\r\n" + BLOCK_PLAIN_NONE},
        BuildCase{"LinesPassByteForByte",
                  "PUT  /a%20b?x=1  HTTP/1.1 \r\nConnection: keep-alive\r\nX-A: 1\nX-Forwarded-For: lf\r\n"
                  "Host: Alpha:8080\r\n\r\n",
                  "Alpha:8080", false,
                  "PUT  /a%20b?x=1  HTTP/1.1 \r\nConnection: keep-alive\r\nX-A: 1\nX-Forwarded-For: lf\r\n"
                  "Host: Alpha:8080\r\n" +
                      BLOCK_PLAIN_ALPHA},
        BuildCase{"BytesAfterTheHeadNotInIt", "POST / HTTP/1.1\r\n\r\nX-Forwarded-For: body\r\n\r\n", "", false,
                  "POST / HTTP/1.1\r\n" + BLOCK_PLAIN_NONE},
        BuildCase{"TlsSaysHttps", "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-Proto: http\r\n\r\n", "h", true,
                  "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: https\r\n"
                  "X-Forwarded-Host: h\r\n\r\n"}),
    [](const ::testing::TestParamInfo<BuildCase> &info) { return std::string(info.param.name); });

// The largest head the reader accepts, a 255-byte Host value and the longest address text still
// give the whole block with its final blank line.
TEST(ForwardHeadSize, LargestHeadKeepsTheWholeBlock)
{
    std::string host(255, 'h');
    std::string start = "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Fill: ";
    std::string text = start + std::string(16383 - start.size() - 4, 'f') + "\r\n\r\n";
    ASSERT_EQ(text.size(), 16383u);
    static RequestHead head;
    fill_head(&head, text, host);
    static char out[FORWARD_HEAD_SIZE];
    // 15 and 45 characters, the longest usual texts of an IPv4 and an IPv6 address.
    for (const std::string peer : {"255.255.255.255", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"}) {
        size_t length = forward_head_build(&head, peer.c_str(), true, out);
        // Cutting 2 bytes removes the blank line but keeps the CRLF of the X-Fill line. With the
        // 45-character peer the result is 16381 + 64 + 26 + 277 = 16748 bytes, which
        // FORWARD_HEAD_SIZE must hold.
        std::string expected = text.substr(0, text.size() - 2) + "X-Forwarded-For: " + peer + "\r\n" +
                               "X-Forwarded-Proto: https\r\nX-Forwarded-Host: " + host + "\r\n\r\n";
        EXPECT_EQ(std::string(out, length), expected);
    }
}

// ---- forward_request over a socketpair standing in for the backend socket ----

TEST(ForwardRequest, SendsTheHeadThenTheBytesAfterIt)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    set_socket_timeout(ends[1], 2000);
    std::string body = "BODY\0\r\n\r\nmore"s;
    static RequestHead head;
    fill_head(&head, "POST /u HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: x\r\n\r\n" + body, "h");
    ASSERT_EQ(forward_request(ends[0], &head, "127.0.0.1", nullptr), 0);
    close(ends[0]);
    std::string got = recv_until_close(ends[1]);
    close(ends[1]);
    EXPECT_EQ(got, "POST /u HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\n"
                   "X-Forwarded-Host: h\r\n\r\n" +
                       body);
}

// A backend that has gone makes the send fail; the test process must survive it (no SIGPIPE).
TEST(ForwardRequest, FailsWhenTheBackendHasGone)
{
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    close(ends[1]);
    static RequestHead head;
    fill_head(&head, "GET / HTTP/1.1\r\n\r\nbody", "");
    EXPECT_EQ(forward_request(ends[0], &head, "127.0.0.1", nullptr), -1);
    close(ends[0]);
}

// ---- backend_connect ----

Target make_target(const char *ip, int port)
{
    Target target = {};
    // Neither the address nor the port is checked here: the tests below rely on malformed
    // addresses and a port above 65535 getting through to the connect.
    snprintf(target.ip, sizeof target.ip, "%s", ip);
    target.port = port;
    return target;
}

TEST(BackendConnect, GivesABlockingSocketWithNoDelay)
{
    int port = 0;
    int listener = listen_loopback(4, &port);
    ASSERT_NE(listener, -1);
    // A port above 65535 reaches the port of its low 16 bits.
    for (int configured : {port, port + 65536}) {
        Target target = make_target("127.0.0.1", configured);
        int fd = backend_connect(&target, BACKEND_CONNECT_TIMEOUT_MS);
        ASSERT_NE(fd, -1);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        int nodelay = 0;
        socklen_t length = sizeof nodelay;
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
        EXPECT_EQ(nodelay, 1);
        // An accepted connection on this listener shows where the connect went: 40000 + 65536 =
        // 105536, for instance, has 40000 in its low 16 bits.
        int accepted = accept_timeout(listener, 2000);
        EXPECT_NE(accepted, -1);
        close(accepted);
        close(fd);
    }
    close(listener);
}

TEST(BackendConnect, FailureLeavesNothingOpen)
{
    int before = open_fd_count();
    int port = free_port();
    // The first two are real addresses on a port without a listener, so the connect itself fails;
    // the other four are not plain addresses. Both ways out must return -1 and leave the
    // descriptor count as it was.
    for (const char *ip : {"127.0.0.1", "::1", "not-an-ip", "", "127.0.0.1.5", "[::1]"}) {
        Target target = make_target(ip, port);
        EXPECT_EQ(backend_connect(&target, BACKEND_CONNECT_TIMEOUT_MS), -1) << ip;
        EXPECT_EQ(open_fd_count(), before) << ip;
    }
}

// Runs backend_connect in a child process in which creating or connecting a socket kills the
// process, so the child's end tells whether a connection was attempted: the signal, 0 for no
// attempt, -2 when the filter cannot be set, -1 for any other end (a connection made, or a
// sanitizer report, which exits with a status of its own).
int connect_attempt_signal(const char *ip, int port)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Jump offsets count the instructions to skip. On x86-64 the first jump passes over the
        // ALLOW; under another architecture the call numbers differ, so everything is allowed.
        // socket skips 2 and connect skips 1, both landing on the KILL at the end, while other
        // calls reach the ALLOW before it.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_connect, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        };
        sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
        // Without no_new_privs an unprivileged process may not install a filter, so that call
        // comes first. Status 2 is kept for a failure here and becomes -2 in the parent.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(2);
        Target target = make_target(ip, port);
        // _exit skips the exit handlers and buffered output that fork copied from the parent. A
        // failed connect gives 0, a connection 1.
        _exit(backend_connect(&target, BACKEND_CONNECT_TIMEOUT_MS) == -1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    if (!WIFEXITED(status))
        return -1;
    if (WEXITSTATUS(status) == 2)
        return -2;
    return WEXITSTATUS(status) == 0 ? 0 : -1;
}

TEST(BackendConnect, Ipv6TargetWithoutBracketsIsReached)
{
    if (!ipv6_loopback_available())
        GTEST_SKIP() << "this machine has no IPv6 loopback (::1 cannot be bound)";
    int port = 0;
    int listener = listen_on("::1", 4, &port);
    ASSERT_NE(listener, -1);
    Target target = make_target("::1", port);
    int fd = backend_connect(&target, BACKEND_CONNECT_TIMEOUT_MS);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    sockaddr_storage peer = {};
    socklen_t length = sizeof peer;
    ASSERT_EQ(getpeername(fd, (sockaddr *)&peer, &length), 0);
    EXPECT_EQ(peer.ss_family, AF_INET6);
    int accepted = accept_timeout(listener, 2000);
    EXPECT_NE(accepted, -1);
    close(accepted);
    close(fd);
    // The health checks' non-blocking connect reaches it too.
    fd = backend_connect_start(&target);
    ASSERT_NE(fd, -1);
    // Writable means only that the connect has finished, well or badly; connect_error then tells
    // which.
    EXPECT_EQ(wait_for(fd, POLLOUT, 2000), 1);
    EXPECT_EQ(connect_error(fd), 0);
    accepted = accept_timeout(listener, 2000);
    EXPECT_NE(accepted, -1);
    close(accepted);
    close(fd);
    close(listener);
}

TEST(BackendConnect, AddressOfNeitherFamilyIsNotTried)
{
    int port = free_port();
    // A connect to a free port returns -1 and so would give 0 even if the filter did nothing. Only
    // a control that dies by SIGSYS makes the zeros below mean that no socket was created.
    int control = connect_attempt_signal("127.0.0.1", port);
    if (control == -2)
        GTEST_SKIP() << "seccomp filters are not available here";
    ASSERT_EQ(control, SIGSYS) << "the filter must catch a real attempt";
    // "localhost" would need a name lookup, while "[::1]" and "::1%lo" add brackets or a zone to a
    // valid address; none of them may get as far as a socket.
    for (const char *ip : {"not-an-ip", "", "127.0.0.1.5", "localhost", "[::1]", "::1%lo", ":::1"})
        EXPECT_EQ(connect_attempt_signal(ip, port), 0) << ip;
}

}  // namespace
