// Helpers shared by the tests.
#include "support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "connection/session_pool.h"
#include "quorvel_proxy.h"

// 127.0.0.1:port; port 0 lets bind pick a free one.
static sockaddr_in loopback_address(int port)
{
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Binds to port 0, reads back the number the system chose and closes the socket again. Nothing
// reserves the port after that, so the caller should bind it soon.
int free_port(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address(0);
    if (bind(fd, (sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // bind leaves the local variable at port 0; only getsockname fills in the port that was
    // chosen.
    socklen_t length = sizeof address;
    getsockname(fd, (sockaddr *)&address, &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Returns a connected socket that the caller must close, or -1. Its 10 s limits make a later read
// or write on a silent peer fail rather than hang the test.
int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1)
        return -1;
    sockaddr_in address = loopback_address(port);
    if (connect(fd, (sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    set_socket_timeout(fd, 10000);
    return fd;
}

void set_socket_timeout(int fd, int milliseconds)
{
    // Splits the limit into whole seconds and microseconds: 1500 gives 1 s and 500000 us. Zero
    // turns the limit off, so calls block without end.
    timeval limit = {milliseconds / 1000, (milliseconds % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Repeats until the whole text is handed to the kernel, since send may take only part of it. An
// empty text succeeds without a call.
bool send_text(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // With MSG_NOSIGNAL a peer that has closed makes send fail; otherwise SIGPIPE would by
        // default end the test process.
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Returns what arrived before the close, an error or the socket's time-out, without telling these
// apart; recv_to_close does.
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
    // The search covers all the text so far, so a marker split between two reads is still found.
    // The result may run on past the marker, and lacks it if the peer closed or the read failed
    // first.
    while (out.find(marker) == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// Entries of a /proc directory, without "." and "..".
static int count_entries(const char *path)
{
    DIR *dir = opendir(path);
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
}

int open_fd_count(void)
{
    int entries = count_entries("/proc/self/fd");
    // opendir holds a descriptor open while the entries are counted, so it shows up in its own
    // listing. A failed count stays -1.
    return entries < 0 ? -1 : entries - 1;  // less the directory's own descriptor
}

// Gives number and target pairs separated by spaces, such as "0:/dev/null 1:/tmp/log". Unlike
// open_fd_count, it leaves in the descriptor that opendir itself uses.
std::string open_fd_list(void)
{
    std::string list;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return list;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[256];
        ssize_t n = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target - 1);
        // readlink adds no terminator, which is why one byte of the buffer is kept back. A failed
        // call leaves an empty target.
        target[n > 0 ? n : 0] = '\0';
        list += std::string(list.empty() ? "" : " ") + entry->d_name + ":" + target;
    }
    closedir(dir);
    return list;
}

// The parent returns at once with the child's pid, or -1 if fork failed. The child sends both
// output streams to the end of the log and reads from /dev/null. A program that cannot be run
// shows up only as exit status 127, so callers must check for themselves that it came up.
pid_t spawn_process(const std::vector<std::string> &argv, const std::string &log_path)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log != -1) {
        dup2(log, 1);
        dup2(log, 2);
    }
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in != -1)
        dup2(null_in, 0);
    std::vector<char *> args;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    // execvp needs a null pointer after the last argument. The others point into argv's strings,
    // which live until the call.
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run and be flushed a second time.
    _exit(127);
}

void stop_process(pid_t pid)
{
    // A failed spawn gives -1, and kill would take 0 or -1 to mean a whole group of processes or
    // every one it may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // Allows 300 waits of 10 ms, about 3 s, for a normal exit. waitpid also reaps the child, so no
    // zombie is left; after SIGKILL the last wait can block until it is gone.
    for (int i = 0; i < 300; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Tries a real connection every 20 ms, so the server sees one that opens and closes without data.
// The limit counts only the sleeps, and a timeout of 0 makes no attempt.
bool wait_port_open(int port, int timeout_ms)
{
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

// Runs the command through the shell and returns its exit status, or -1 if it could not be started
// or was ended by a signal. Only standard output is captured, unless the command redirects its
// errors there.
int run_command(const std::string &command, std::string *output)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    // Reads to the end before pclose, so that a command with much output is not stuck on a full
    // pipe.
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
        text.append(buf, n);
    int status = pclose(pipe);
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string make_temp_dir(void)
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quorvel-test-XXXXXX";
    const char *dir = mkdtemp(pattern);
    return dir != nullptr ? std::string(dir) : std::string();
}

void remove_tree(const std::string &path)
{
    // Only paths with the prefix that make_temp_dir uses are removed. Others are ignored,
    // including the empty string it returns on failure.
    if (path.rfind("/tmp/quorvel-test-", 0) == 0)
        run_command("rm -rf '" + path + "'");
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long status_number(const std::string &report, const std::string &key, size_t from)
{
    // The key is matched with its quotes and colon, so asking for "open" does not stop at
    // "max_open". In {"open":12} the number is read from just after the colon and ends at the
    // brace.
    std::string needle = "\"" + key + "\":";
    size_t at = report.find(needle, from);
    if (at == std::string::npos)
        return -1;
    return strtol(report.c_str() + at + needle.size(), nullptr, 10);
}

std::string plain_config(int listen_port, int backend_port)
{
    return "{\"listen_port\":" + std::to_string(listen_port) + ",\"routes\":[{\"target_port\":" +
           std::to_string(backend_port) + "}]}";
}

bool wait_status_number(const std::string &key, long want, int timeout_ms)
{
    // The check comes before the sleep, so a timeout of 0 still checks once, and 12 checks after
    // 0, 5 and 10 ms of sleep.
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        if (status_number(proxy_runtime_status(), key) == want)
            return true;
        usleep(5000);
    }
    return false;
}

// Writes a configuration into work_dir, starts nginx on it and waits up to 5 s for the port.
// Returns the pid, to be ended with stop_process, or -1 once a server that did not come up has
// been stopped.
pid_t start_nginx(const std::string &root, int port, const std::string &work_dir)
{
    std::string config = work_dir + "/nginx.conf";
    // With daemon and master process off, the spawned pid is the server itself, so stopping that
    // pid stops nginx. The pid file, logs and temporary paths all lie in work_dir, away from the
    // system's directories.
    write_file(config,
               "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + work_dir + "/nginx.pid;\n"
               "error_log " + work_dir + "/nginx-error.log;\n"
               "events { worker_connections 1024; }\n"
               "http {\n  access_log off;\n  keepalive_requests 100000;\n"
               "  client_body_temp_path " + work_dir + "/body;\n  proxy_temp_path " + work_dir + "/proxy;\n"
               "  fastcgi_temp_path " + work_dir + "/fastcgi;\n  uwsgi_temp_path " + work_dir + "/uwsgi;\n"
               "  scgi_temp_path " + work_dir + "/scgi;\n"
               "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root + ";\n  }\n}\n");
    pid_t pid = spawn_process({"nginx", "-c", config, "-p", work_dir}, work_dir + "/nginx-out.log");
    if (!wait_port_open(port, 5000)) {
        stop_process(pid);
        return -1;
    }
    return pid;
}

std::string python_backend_path(void)
{
    return std::string(QUORVEL_TEST_SUPPORT_DIR) + "/backend.py";
}

// ---- Plain-HTTP proxy tests: configurations, process counts, raw loopback peers ----

#include <poll.h>
#include <sys/resource.h>

std::string routes_config(int listen_port, const std::vector<TestRoute> &routes)
{
    std::string text = "{\"listen_port\":" + std::to_string(listen_port) + ",\"routes\":[";
    for (size_t i = 0; i < routes.size(); i++) {
        const TestRoute &route = routes[i];
        // Each optional field brings its own trailing comma, and target_port closes the object, so
        // every mix of fields stays valid: {"host":"a","target_port":80}. Values go in unescaped,
        // so they must hold no quotes or backslashes.
        text += i == 0 ? "{" : ",{";
        if (!route.host.empty())
            text += "\"host\":\"" + route.host + "\",";
        if (!route.path_prefix.empty())
            text += "\"path_prefix\":\"" + route.path_prefix + "\",";
        if (!route.target_ip.empty())
            text += "\"target_ip\":\"" + route.target_ip + "\",";
        text += "\"target_port\":" + std::to_string(route.target_port) + "}";
    }
    return text + "]}";
}

long route_status_number(const std::string &report, int index, const std::string &key)
{
    size_t at = report.find("\"routes\":[");
    // Index 0 makes one search, index 1 two, each starting just past the previous hit. If a search
    // fails, or there is no routes list, the position stays npos and the result is -1.
    for (int i = 0; at != std::string::npos && i <= index; i++)
        at = report.find("{\"host\":", at + 1);
    if (at == std::string::npos)
        return -1;
    size_t end = report.find('}', at);
    long value = status_number(report.substr(at, end - at), key);
    return value;
}

int thread_count(void)
{
    return count_entries("/proc/self/task");
}

void retire_parked_session_threads(void)
{
    session_pool_close();
    session_pool_stop();
}

// Waits until both counts match exactly in the same pass; more or fewer than asked for does not
// count.
bool wait_process_counts(int fds, int threads, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (open_fd_count() == fds && thread_count() == threads)
            return true;
        usleep(10000);
    }
    return false;
}

// Listens on a port the system picks. The port is stored only on success, and the caller owns the
// returned socket.
int listen_loopback(int backlog, int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1)
        return -1;
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (bind(fd, (sockaddr *)&address, sizeof address) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, (sockaddr *)&address, &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int accept_timeout(int listen_fd, int timeout_ms)
{
    pollfd entry = {listen_fd, POLLIN, 0};
    // Covers both a time-out and a failed poll. An accepted socket gets the same 10 s limits as
    // one from connect_loopback.
    if (poll(&entry, 1, timeout_ms) != 1)
        return -1;
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd != -1)
        set_socket_timeout(fd, 10000);
    return fd;
}

// Starts one process for all the ports, passed as arguments, and waits up to 10 s for each in
// turn. If one stays closed, the whole process is stopped and -1 returned.
pid_t start_python_backend(const std::vector<int> &ports, const std::string &log_path)
{
    std::vector<std::string> argv = {"python3", python_backend_path()};
    for (int port : ports)
        argv.push_back(std::to_string(port));
    pid_t pid = spawn_process(argv, log_path);
    for (int port : ports) {
        if (!wait_port_open(port, 10000)) {
            stop_process(pid);
            return -1;
        }
    }
    return pid;
}

void raise_fd_limit(void)
{
    rlimit limit;
    // A process may raise its soft limit as far as the hard one without privileges. A failure is
    // ignored, and the old limit stays.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

long long now_ms(void)
{
    timespec now;
    // The monotonic clock does not jump when the system time is set, so differences between two
    // calls are usable; the value itself is no date. 12 s and 345678901 ns give 12345.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Builds a root, an intermediate and three server certificates in dir with the openssl command.
// Returns false at the first step that fails, leaving pki untouched and the files made so far in
// place.
bool make_test_pki(const std::string &dir, TestPki *pki)
{
    write_file(dir + "/ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                "subjectKeyIdentifier=hash\n");
    write_file(dir + "/leaf.ext", "basicConstraints=critical,CA:FALSE\n"
                                  "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
                                  "subjectAltName=IP:127.0.0.1,DNS:localhost\nsubjectKeyIdentifier=hash\n"
                                  "authorityKeyIdentifier=keyid\n");
    const std::string ec = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";
    const std::string rsa = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048";
    // name, key algorithm, subject, issuer ("" for self-signed), extension file
    struct Step {
        const char *name;
        const std::string &algorithm;
        const char *subject;
        const char *issuer;
        const char *extensions;
    };
    // Order matters: a step signs with its issuer's certificate and key files, so the issuer must
    // come earlier in the list.
    const Step steps[] = {
        {"ca", ec, "/CN=Quorvel Test Root", "", "ca.ext"},
        {"intermediate", ec, "/CN=Quorvel Test Intermediate", "ca", "ca.ext"},
        {"rsa", rsa, "/CN=localhost", "ca", "leaf.ext"},
        {"ec", ec, "/CN=localhost", "ca", "leaf.ext"},
        {"chainleaf", ec, "/CN=localhost", "intermediate", "leaf.ext"},
    };
    int serial = 1;
    for (const Step &step : steps) {
        std::string base = dir + "/" + step.name;
        std::string sign = step.issuer[0] == '\0'
                               ? "-key '" + base + ".key'"
                               : "-CA '" + dir + "/" + step.issuer + ".pem' -CAkey '" + dir + "/" + step.issuer + ".key'";
        // Each step makes a key, a request and a certificate, joined by && so that a failure stops
        // the step. The cd lets the extension file be given by name alone. The serial number goes
        // up by one, so no two certificates share one.
        std::string command = "(cd '" + dir + "' && openssl genpkey " + step.algorithm + " -out '" + base +
                              ".key' && openssl req -new -key '" + base + ".key' -subj '" + step.subject +
                              "' -out '" + base + ".csr' && openssl x509 -req -in '" + base + ".csr' " + sign +
                              " -extfile " + step.extensions + " -days 2 -set_serial " + std::to_string(serial++) +
                              " -out '" + base + ".pem') 2>&1";
        if (run_command(command) != 0)
            return false;
    }
    // A server's chain file starts with its own certificate, followed by the intermediate that
    // signed it. The root is left out, since the client has it as ca_cert.
    write_file(dir + "/chain.pem", read_file(dir + "/chainleaf.pem") + read_file(dir + "/intermediate.pem"));
    pki->ca_cert = dir + "/ca.pem";
    pki->rsa_cert = dir + "/rsa.pem";
    pki->rsa_key = dir + "/rsa.key";
    pki->ec_cert = dir + "/ec.pem";
    pki->ec_key = dir + "/ec.key";
    pki->chain_cert = dir + "/chain.pem";
    pki->chain_key = dir + "/chainleaf.key";
    return true;
}

std::string tls_config(int listen_port, int backend_port, const std::string &cert, const std::string &key,
                       int redirect_port)
{
    // The optional part begins with its own comma, so leaving it out for port 0 keeps the JSON
    // valid.
    std::string redirect =
        redirect_port != 0 ? ",\"http_redirect_port\":" + std::to_string(redirect_port) : std::string();
    return "{\"listen_port\":" + std::to_string(listen_port) + ",\"tls_cert\":\"" + cert + "\",\"tls_key\":\"" + key +
           "\"" + redirect + ",\"routes\":[{\"target_port\":" + std::to_string(backend_port) + "}]}";
}

// Returns true if the peer ended the connection, by a normal close or a reset, and false on a
// time-out or other error. Either way the bytes received are in out.
bool recv_to_close(int fd, std::string *out)
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out->append(buf, (size_t)n);
            continue;
        }
        if (n == 0 || errno == ECONNRESET)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Sends one request on a new connection and collects the answer until the close. The request
// should make the server close; otherwise the call returns only after the 10 s read limit, with
// what came until then.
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
        // The table prints ports in hexadecimal, and state 06 is TIME_WAIT. The heading line does
        // not fit the pattern and is skipped. Only IPv4 sockets whose local port matches are
        // counted.
        if (sscanf(line, " %*d: %x:%x %x:%x %x", &local_ip, &local_port, &remote_ip, &remote_port, &state) == 5 &&
            (int)local_port == port && state == 0x06)
            count++;
    }
    fclose(table);
    return count;
}

int lowest_free_fd(void)
{
    // dup gives the lowest unused number, which is then released. It fails if descriptor 0 is
    // itself closed, and open, which picks numbers the same way, is used instead.
    int fd = dup(0);
    if (fd == -1)
        fd = open("/dev/null", O_RDONLY);
    if (fd != -1)
        close(fd);
    return fd;
}

void close_with_reset(int fd)
{
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset
    // rather than a normal end, so this side keeps no TIME_WAIT entry.
    linger abort_on_close = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    close(fd);
}

long resident_kib(void)
{
    std::string status = read_file("/proc/self/status");
    size_t at = status.find("\nVmRSS:");
    // Skips the newline, the six characters of "VmRSS:" and one blank; strtol passes over the
    // remaining blanks and stops before the unit.
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 8, nullptr, 10);
}

std::string recv_bytes(int fd, size_t n)
{
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        // Asks for no more than is still missing, so bytes after the first n stay in the socket
        // for the next read. A close or error gives a shorter result.
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, (size_t)got);
    }
    return out;
}
