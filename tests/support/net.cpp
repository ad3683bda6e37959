// Loopback sockets for the tests, on 127.0.0.1 only and with time limits everywhere.
#include "support/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>

// 127.0.0.1:port; port 0 lets bind pick a free one.
static sockaddr_in loopback_address(int port)
{
    sockaddr_in address;
    // Clears the padding bytes as well, so no indeterminate bytes reach the kernel.
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// free_port draws from above the system's ephemeral range: no bind to port 0 and no connect's
// own choice of source port, in this process or any other, takes a port from there, so the port
// stays free until the test binds it; only another free_port could, and each process starts at a
// place of its own. With too few ports above the range, the system's choice (bind to port 0).
constexpr int PORT_HIGHEST = 65535;
constexpr int FREE_PORT_SPAN_MIN = 1024;
constexpr int FREE_PORT_TRIES = 64;

// The system's ephemeral range (net.ipv4.ip_local_port_range); false when it cannot be read.
static bool ephemeral_range(int *low, int *high)
{
    FILE *file = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (file == nullptr)
        return false;
    bool read = fscanf(file, "%d %d", low, high) == 2;
    fclose(file);
    return read && *low <= *high && *high <= PORT_HIGHEST;
}

static int port_the_system_picks(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address(0);
    if (bind(fd, (sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, (sockaddr *)&address, &length);
    close(fd);
    return ntohs(address.sin_port);
}

int free_port(void)
{
    static std::atomic<unsigned> next{(unsigned)getpid() * 104729u};
    int low = 0;
    int high = 0;
    if (!ephemeral_range(&low, &high) || PORT_HIGHEST - high < FREE_PORT_SPAN_MIN)
        return port_the_system_picks();
    const int span = PORT_HIGHEST - high;
    for (int attempt = 0; attempt < FREE_PORT_TRIES; attempt++) {
        int port = high + 1 + (int)(next.fetch_add(1) % (unsigned)span);
        if (port_is_free(port))
            return port;
    }
    return port_the_system_picks();
}

// Binds a port without listening on it: connects to it are refused, and the bind keeps the kernel
// from handing the port to others. Both last only until the caller closes the returned descriptor.
int hold_refused_port(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (fd == -1 || bind(fd, (sockaddr *)&address, sizeof address) != 0 ||
        getsockname(fd, (sockaddr *)&address, &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

RefusedPort::~RefusedPort()
{
    if (fd != -1)
        close(fd);
}

// Tests the port on all IPv4 addresses, not just loopback. SO_REUSEADDR lets connections left in
// TIME_WAIT pass as free, while a listener on the port still makes the test fail.
bool port_is_free(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = bind(fd, (sockaddr *)&address, sizeof address) == 0 && listen(fd, 1) == 0;
    close(fd);
    return free;
}

int connect_loopback(int port)
{
    return connect_loopback_from(nullptr, port);
}

// Client ports on loopback addresses other than 127.0.0.1 come from below the system's ephemeral
// range (32768 and up by default), away from the ports above it where free_port finds the ones
// that proxies then bind on every address: such a client must never hold one of those.
constexpr int SOURCE_PORT_LOW = 10000;
constexpr int SOURCE_PORT_SPAN = 22000;
constexpr int SOURCE_PORT_TRIES = 64;

// A socket bound to source_ip at a port of that range and connected to 127.0.0.1:port, or -1;
// a port still held (or in TIME_WAIT towards the same peer) is passed over for another.
static int connect_from_low_port(const char *source_ip, int port)
{
    static std::atomic<unsigned> next{(unsigned)getpid() * 7919u};
    for (int attempt = 0; attempt < SOURCE_PORT_TRIES; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd == -1)
            return -1;
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in source = loopback_address(SOURCE_PORT_LOW + (int)(next.fetch_add(1) % SOURCE_PORT_SPAN));
        if (inet_pton(AF_INET, source_ip, &source.sin_addr) != 1) {
            close(fd);
            return -1;
        }
        sockaddr_in address = loopback_address(port);
        if (bind(fd, (sockaddr *)&source, sizeof source) == 0 &&
            connect(fd, (sockaddr *)&address, sizeof address) == 0)
            return fd;
        int error = errno;
        close(fd);
        if (error != EADDRINUSE && error != EADDRNOTAVAIL)
            return -1;
    }
    return -1;
}

int connect_loopback_from(const char *source_ip, int port)
{
    int fd = -1;
    if (source_ip != nullptr) {
        fd = connect_from_low_port(source_ip, port);
    } else {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback_address(port);
        if (fd != -1 && connect(fd, (sockaddr *)&address, sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd != -1)
        set_socket_timeout(fd, 10000);
    return fd;
}

void set_socket_timeout(int fd, int milliseconds)
{
    // 1500 ms becomes 1 second and 500000 microseconds. A value of 0 means no limit to the kernel.
    timeval limit = {milliseconds / 1000, (milliseconds % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool send_text(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // Without MSG_NOSIGNAL, a peer that has closed could end the whole test process with
        // SIGPIPE. send may take only part of the text, so the loop goes on from done.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Returns what has arrived at a close, an error or a time-out alike. recv_to_close is the one that
// tells a time-out from a close.
std::string recv_until_close(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, (size_t)n);
    }
}

std::string recv_until(int fd, const std::string &marker)
{
    std::string out;
    char buf[65536];
    // The whole text is searched each time, so a marker split over two receives is found. The
    // result may run past the marker, or lack it if the connection ended first.
    while (out.find(marker) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

bool wait_port_open(int port, int timeout_ms)
{
    // Only the sleeps count: a time-out of 100 allows 5 attempts. Each success is a real
    // connection, which the server accepts and then sees closed.
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        int fd = connect_loopback(port);
        if (fd != -1) {
            close(fd);
            return true;
        }
        usleep(20000);
    }
    return false;
}

int listen_loopback(int backlog, int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1)
        return -1;
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    // The port is known only after the bind to port 0, so getsockname has to follow it.
    if (bind(fd, (sockaddr *)&address, sizeof address) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (sockaddr *)&address, &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int listen_loopback_on(int port, int backlog)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1)
        return -1;
    int on = 1;
    // Lets a listener return to a port whose earlier connections are still in TIME_WAIT. It must
    // be set before the bind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback_address(port);
    if (bind(fd, (sockaddr *)&address, sizeof address) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ip:port as a socket address of its family; false for a text that is no address.
static bool address_of(const char *ip, int port, sockaddr_storage *address, socklen_t *length)
{
    // Both views below share this storage. Clearing it leaves the IPv6 flow and scope fields at 0,
    // so a link-local address gets no interface.
    memset(address, 0, sizeof *address);
    sockaddr_in *v4 = (sockaddr_in *)address;
    sockaddr_in6 *v6 = (sockaddr_in6 *)address;
    // IPv4 is tried first, and a text valid in neither notation falls through to false. length is
    // set only on success and fits the family, as bind and connect expect.
    if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons((uint16_t)port);
        *length = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((uint16_t)port);
        *length = sizeof *v6;
        return true;
    }
    return false;
}

static int address_port(const sockaddr_storage *address)
{
    // The port is read through the structure of the address's own family.
    if (address->ss_family == AF_INET6)
        return ntohs(((const sockaddr_in6 *)address)->sin6_port);
    return ntohs(((const sockaddr_in *)address)->sin_port);
}

int listen_on(const char *ip, int backlog, int *port)
{
    sockaddr_storage address;
    socklen_t length;
    // Port 0 leaves the choice to the kernel; the number is read back below.
    if (!address_of(ip, 0, &address, &length))
        return -1;
    int fd = socket(address.ss_family, SOCK_STREAM, 0);
    if (fd == -1)
        return -1;
    if (bind(fd, (sockaddr *)&address, length) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (sockaddr *)&address, &length) != 0) {
        close(fd);
        return -1;
    }
    *port = address_port(&address);
    return fd;
}

int connect_to(const char *ip, int port)
{
    sockaddr_storage address;
    socklen_t length;
    if (!address_of(ip, port, &address, &length)) {
        // No system call has failed here, so errno is set by hand for callers that look at it.
        errno = EINVAL;
        return -1;
    }
    int fd = socket(address.ss_family, SOCK_STREAM, 0);
    if (fd == -1)
        return -1;
    if (connect(fd, (sockaddr *)&address, length) != 0) {
        // close may overwrite errno, and the caller needs the reason of the failed connect.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    set_socket_timeout(fd, 10000);
    return fd;
}

int free_port_on(const char *ip)
{
    sockaddr_storage address;
    socklen_t length;
    if (!address_of(ip, 0, &address, &length))
        return -1;
    int fd = socket(address.ss_family, SOCK_STREAM, 0);
    if (fd == -1)
        return -1;
    int off = 0;
    if (address.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // With IPV6_V6ONLY off, a probe of "::" covers the IPv4 side too, so the port it gets is free
    // for both families. The option only works before the bind.
    int port = -1;
    if (bind(fd, (sockaddr *)&address, length) == 0 && getsockname(fd, (sockaddr *)&address, &length) == 0)
        port = address_port(&address);
    close(fd);
    return port;
}

bool ipv6_loopback_available(void)
{
    int port = 0;
    // Really listening on ::1 shows whether it works here; IPv6 support without a loopback address
    // would fail the bind.
    int fd = listen_on("::1", 1, &port);
    if (fd == -1)
        return false;
    close(fd);
    return true;
}

int accept_timeout(int listen_fd, int timeout_ms)
{
    pollfd entry = {listen_fd, POLLIN, 0};
    // 0 is a time-out and -1 an error; both end as -1 for the caller. Waiting here first keeps
    // accept from blocking without a limit.
    if (poll(&entry, 1, timeout_ms) != 1)
        return -1;
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd != -1)
        set_socket_timeout(fd, 10000);
    return fd;
}

bool recv_to_close(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out->append(buf, (size_t)n);
            continue;
        }
        // errno has a meaning only when n is negative, so n == 0 is tested first. A reset counts
        // as an end too: the peer is gone, and what came before it is in out.
        if (n == 0 || errno == ECONNRESET)
            return true;
        // An interrupted call is repeated. A time-out gives false, with the bytes received so far
        // left in out.
        if (errno != EINTR)
            return false;
    }
}

// Reads until the peer closes, so the request should make the server close after its answer.
// Otherwise the call lasts until the socket's time-out and returns what had come by then.
std::string http_exchange(int port, const std::string &request)
{
    int fd = connect_loopback(port);
    if (fd == -1)
        return std::string();
    std::string response;
    if (send_text(fd, request))
        (void)recv_to_close(fd, &response);
    close(fd);
    return response;
}

int time_wait_count(int port)
{
    FILE *table = fopen("/proc/net/tcp", "r");
    if (table == nullptr)
        return -1;
    char line[512];
    int count = 0;
    while (fgets(line, sizeof line, table) != nullptr) {
        unsigned local_ip, local_port, remote_ip, remote_port, state;
        // The table's heading does not fit the pattern and is skipped. Ports are hexadecimal, so
        // 1F90 is 8080, and state 06 is TIME_WAIT. Only the local port is compared, and this table
        // lists IPv4 sockets only.
        if (sscanf(line, " %*d: %x:%x %x:%x %x", &local_ip, &local_port, &remote_ip, &remote_port, &state) == 5 &&
            (int)local_port == port && state == 0x06)
            count++;
    }
    fclose(table);
    return count;
}

bool time_wait_table_full(std::string *why)
{
    FILE *stats = fopen("/proc/net/sockstat", "r");
    FILE *limit = fopen("/proc/sys/net/ipv4/tcp_max_tw_buckets", "r");
    long in_use = -1, most = -1;
    char line[256];
    while (stats != nullptr && fgets(line, sizeof line, stats) != nullptr) {
        // In "TCP: inuse 5 orphan 0 tw 12 alloc 7" the number starts 4 characters after the match,
        // giving 12.
        const char *tw = strstr(line, " tw ");
        if (strncmp(line, "TCP:", 4) == 0 && tw != nullptr)
            in_use = atol(tw + 4);
    }
    // A limit that cannot be read stays -1, which makes the answer false and shows in the text.
    if (limit != nullptr && fscanf(limit, "%ld", &most) != 1)
        most = -1;
    if (stats != nullptr)
        fclose(stats);
    if (limit != nullptr)
        fclose(limit);
    // The kernel drops a closing socket instead of keeping it in TIME_WAIT once the table is full;
    // while other tests churn through it, it hovers a little below its limit.
    bool full = in_use >= 0 && most > 0 && in_use >= most - most / 20;
    *why = "TIME_WAIT table " + std::to_string(in_use) + " of " + std::to_string(most);
    // For a limit of 1000 the threshold is 1000 - 50 = 950, so 960 counts as full and 940 does
    // not.
    return full;
}

void close_with_reset(int fd)
{
    // Lingering switched on with 0 seconds makes close drop unsent data and send a reset, so this
    // side keeps no TIME_WAIT entry.
    linger abort_on_close = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close(fd);
}

std::string recv_bytes(int fd, size_t n)
{
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        // The cap keeps bytes beyond n in the socket for the next reader. For n = 70000 the first
        // call asks for 65536 at most, later ones for no more than what remains. A result shorter
        // than n means the connection ended or timed out.
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, (size_t)got);
    }
    return out;
}
