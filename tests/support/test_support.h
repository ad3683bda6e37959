// Helpers shared by the tests: loopback sockets, child processes, descriptor counts and reading
// numbers out of the status report.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port(void);

// A blocking client socket connected to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// Sets SO_RCVTIMEO and SO_SNDTIMEO so that no test read or write blocks for ever.
void set_socket_timeout(int fd, int milliseconds);

bool send_text(int fd, const std::string &text);

// Reads until the peer closes, an error, or the socket's time-out; returns what arrived.
std::string recv_until_close(int fd);

// Reads until text contains marker (or close/time-out).
std::string recv_until(int fd, const std::string &marker);

// Number of open descriptors of this process.
int open_fd_count(void);

// "fd:target" for every open descriptor, for failure messages.
std::string open_fd_list(void);

// Child processes, started with fork/exec and ended by their PID only.
pid_t spawn_process(const std::vector<std::string> &argv, const std::string &log_path = "/dev/null");
void stop_process(pid_t pid);

// Polls until 127.0.0.1:port accepts a connection; false after timeout_ms.
bool wait_port_open(int port, int timeout_ms);

// Runs a shell command, returns its exit status and puts its standard output into output.
int run_command(const std::string &command, std::string *output = nullptr);

// A fresh directory under /tmp, removed by remove_tree.
std::string make_temp_dir(void);
void remove_tree(const std::string &path);
void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);

// The value of "key":NUMBER in the status report text (first occurrence after from), or -1.
long status_number(const std::string &report, const std::string &key, size_t from = 0);

// The JSON configuration of one plain route to 127.0.0.1:backend_port.
std::string plain_config(int listen_port, int backend_port);

// Polls the status report until "key" reads want; false after timeout_ms.
bool wait_status_number(const std::string &key, long want, int timeout_ms);

// An nginx serving root on 127.0.0.1:port in the foreground, as a child process.
pid_t start_nginx(const std::string &root, int port, const std::string &work_dir);

// Path of the tests' Python backend (tests/support/backend.py).
std::string python_backend_path(void);

// ---- Plain-HTTP proxy tests: configurations, process counts, raw loopback peers ----

// One route of a test configuration; empty texts are left out, so the defaults apply.
struct TestRoute {
    std::string host;
    std::string path_prefix;
    int target_port;
    std::string target_ip;
};

// The JSON configuration of a plain proxy on listen_port with these routes, in order.
std::string routes_config(int listen_port, const std::vector<TestRoute> &routes);

// The value of "key":NUMBER in route object number index (from 0) of the status report, or -1.
long route_status_number(const std::string &report, int index, const std::string &key);

// Number of threads of this process.
int thread_count(void);

// Ends the proxy's parked session threads, which a run keeps for its next clients, so that the
// counts below show what sessions left behind. Only while no session runs.
void retire_parked_session_threads(void);

// Polls until this process has exactly fds open descriptors and threads threads; false after
// timeout_ms. Connection threads leave a moment after they have released everything.
bool wait_process_counts(int fds, int threads, int timeout_ms);

// A listening socket on 127.0.0.1 at a port the system picks, which goes to *port; -1 on failure.
int listen_loopback(int backlog, int *port);

// accept with a time limit; -1 on time-out or error. The accepted socket gets a 10 s time-out.
int accept_timeout(int listen_fd, int timeout_ms);

// tests/support/backend.py serving every port of ports; waits until each accepts, -1 if not.
pid_t start_python_backend(const std::vector<int> &ports, const std::string &log_path = "/dev/null");

// Raises the soft limit of open descriptors to the hard limit.
void raise_fd_limit(void);

// Milliseconds of the monotonic clock.
long long now_ms(void);

// Certificates for the TLS tests, made with the openssl command line under dir: a root CA
// (ca_cert), an RSA-2048 and an ECDSA P-256 leaf signed by it, and an ECDSA leaf signed by an
// intermediate CA whose file holds the leaf and then the intermediate. Every leaf names
// 127.0.0.1 and localhost in its subjectAltName.
struct TestPki {
    std::string ca_cert;
    std::string rsa_cert, rsa_key;
    std::string ec_cert, ec_key;
    std::string chain_cert, chain_key;
};
bool make_test_pki(const std::string &dir, TestPki *pki);

// A TLS configuration with one route to 127.0.0.1:backend_port; redirect_port 0 leaves the
// redirect port out.
std::string tls_config(int listen_port, int backend_port, const std::string &cert, const std::string &key,
                       int redirect_port = 0);

// Reads until the peer closes (an orderly close or a reset) and puts what arrived into *out;
// false when the socket's time-out came first, so a test can tell a close from a hang.
bool recv_to_close(int fd, std::string *out);

// The response head and body of a raw HTTP exchange on a new connection to 127.0.0.1:port:
// sends request, reads until close. Empty when the connection fails.
std::string http_exchange(int port, const std::string &request);

// Connections in TIME_WAIT whose local port is port (IPv4, from /proc/net/tcp).
int time_wait_count(int port);

// The number the next new descriptor would get. With RLIMIT_NOFILE set to it, every attempt to
// open a descriptor fails with EMFILE.
int lowest_free_fd(void);

// Closes with SO_LINGER {1, 0}: the peer gets a reset instead of an orderly close.
void close_with_reset(int fd);

// Resident memory of this process (VmRSS) in KiB, or -1.
long resident_kib(void);

// Exactly n bytes, or fewer when the peer closes or the socket's time-out comes first.
std::string recv_bytes(int fd, size_t n);
