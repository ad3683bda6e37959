// Loopback sockets for the tests: free ports, clients and listeners with time limits, raw
// exchanges, and reading until a marker, a byte count or the close.
#pragma once

#include <stddef.h>

#include <string>

// A TCP port that was free on every IPv4 address a moment ago, from above the system's ephemeral
// range, where no other socket's automatic choice of port lands.
int free_port(void);

// A socket bound to a port of 127.0.0.1 that goes to *port, without listening: while it is open,
// connections to the port are refused and no other process can take it. -1 on failure.
int hold_refused_port(int *port);

// The same for as long as the record lives: a backend that must stay dead for a whole test. A
// port that was merely free a moment ago may be taken meanwhile by a listener of another test,
// and connects to it then succeed.
struct RefusedPort {
    int port = -1;
    int fd = hold_refused_port(&port);

    RefusedPort() = default;
    RefusedPort(const RefusedPort &) = delete;
    RefusedPort &operator=(const RefusedPort &) = delete;
    ~RefusedPort();
};

// True when a listening socket could take the port on every IPv4 address right now, i.e.
// nothing holds it.
bool port_is_free(int port);

// A blocking client socket connected to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// The same from source_ip (an address of 127.0.0.0/8 other than 127.0.0.1 makes a distinct
// client on loopback), at a port below the ephemeral range that free_port draws from; nullptr
// lets the system choose.
int connect_loopback_from(const char *source_ip, int port);

// Sets SO_RCVTIMEO and SO_SNDTIMEO so that no test read or write blocks for ever.
void set_socket_timeout(int fd, int milliseconds);

bool send_text(int fd, const std::string &text);

// Reads until the peer closes, an error, or the socket's time-out; returns what arrived.
std::string recv_until_close(int fd);

// Reads until text contains marker (or close/time-out).
std::string recv_until(int fd, const std::string &marker);

// Polls until 127.0.0.1:port accepts a connection; false after timeout_ms.
bool wait_port_open(int port, int timeout_ms);

// A listening socket on 127.0.0.1 at a port the system picks, which goes to *port; -1 on failure.
int listen_loopback(int backlog, int *port);

// A listening socket on 127.0.0.1:port (reusable at once after an earlier one closed), or -1.
int listen_loopback_on(int port, int backlog);
// The same for a listening socket on ip, an IPv4 or IPv6 address text; -1 on failure.
int listen_on(const char *ip, int backlog, int *port);

// A connection to ip:port (IPv4 or IPv6 text) with a 10 s time-out, or -1 with errno as connect
// left it (ECONNREFUSED where nothing listens there).
int connect_to(const char *ip, int port);

// A port that is free on ip: on "::" for both families at once, which a port free on 127.0.0.1
// alone need not be. -1 on failure.
int free_port_on(const char *ip);

// Whether this machine can bind ::1: the tests over IPv6 loopback skip themselves without it.
bool ipv6_loopback_available(void);

// accept with a time limit; -1 on time-out or error. The accepted socket gets a 10 s time-out.
int accept_timeout(int listen_fd, int timeout_ms);

// Reads until the peer closes (an orderly close or a reset) and puts what arrived into *out;
// false when the socket's time-out came first, so a test can tell a close from a hang.
bool recv_to_close(int fd, std::string *out);

// The response head and body of a raw HTTP exchange on a new connection to 127.0.0.1:port:
// sends request, reads until close. Empty when the connection fails.
std::string http_exchange(int port, const std::string &request);

// Connections in TIME_WAIT whose local port is port (IPv4, from /proc/net/tcp).
int time_wait_count(int port);
// True when the machine's TIME_WAIT table is (nearly) full, so that no new connection can enter
// TIME_WAIT; *why says how full.
bool time_wait_table_full(std::string *why);

// Closes with SO_LINGER {1, 0}: the peer gets a reset instead of an orderly close.
void close_with_reset(int fd);

// Exactly n bytes, or fewer when the peer closes or the socket's time-out comes first.
std::string recv_bytes(int fd, size_t n);
